// Property-list check over libplist, with guards for what the reader does badly on hostile input. A binary list
// may refer to one container from several places and the reader copies it at each, so a few hundred bytes
// could expand into billions of nodes; and for every node the reader scans all its ancestors, so a deep binary
// chain takes time quadratic in its depth. Binary lists are therefore measured first and refused when they would
// expand beyond their own size or nest deeper than the JSON reader allows. The XML reader is linear but
// recurses once per level, so a large list is read on a thread with a stack deep enough for any nesting the
// size allows.
//
// Two rules of XML lists the reader does not keep are checked before it runs: a dictionary whose last key has
// no value is refused (the reader drops that key silently), and an empty key written as the empty element
// <key/> is read as the empty key (the reader refuses it while it takes <key></key>).
#include <BrumeCore/PropertyList.hpp>

#include <plist/plist.h>

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brume::propertylist {
namespace {

constexpr char binaryMagic[] = "bplist00";
constexpr std::size_t binaryMagicSize = 8;
constexpr std::size_t trailerSize = 32;

// Up to this size no list nests deeper than a few hundred levels, which any thread's stack holds; larger ones
// are read on a thread with parserStackBytes, ample for the 35,000 levels that half a megabyte of XML can nest.
constexpr std::size_t inlineReadBytes = 4096;
constexpr std::size_t parserStackBytes = std::size_t{64} << 20;
// The nesting bound of binary lists, that of the JSON reader.
constexpr std::size_t maximumBinaryDepth = 512;

// Big-endian unsigned integer of `size` bytes; of more than eight only the last eight count, as in the reader.
std::uint64_t readUnsigned(const std::uint8_t* at, std::size_t size) noexcept {
    if (size > 8) {
        at += size - 8;
        size = 8;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        value = (value << 8) | at[i];
    }
    return value;
}

// False when the references of a binary list would make the reader build more than `limit` nodes, nest deeper
// than maximumBinaryDepth, or loop.
// What this walk cannot follow is left to the reader, which refuses it; every read here is bounds-checked.
bool binaryExpansionWithin(std::span<const std::uint8_t> bytes, std::uint64_t limit) {
    const std::size_t size = bytes.size();
    if (size < binaryMagicSize + trailerSize) {
        return true;
    }
    const std::uint8_t* trailer = bytes.data() + size - trailerSize;
    const std::size_t offsetSize = trailer[6];
    const std::size_t refSize = trailer[7];
    const std::uint64_t objectCount = readUnsigned(trailer + 8, 8);
    const std::uint64_t root = readUnsigned(trailer + 16, 8);
    const std::uint64_t table = readUnsigned(trailer + 24, 8);
    if (offsetSize == 0 || refSize == 0 || objectCount == 0 || root >= objectCount || table >= size ||
        objectCount > (size - table) / offsetSize) {
        return true;
    }

    struct Children {
        std::size_t first = 0;  // byte position of the first reference
        std::uint64_t count = 0;
    };
    // The references of object `index` when it is a container (array, set or dictionary: keys and values).
    const auto childrenOf = [&](std::uint64_t index) -> Children {
        const std::uint64_t offset = readUnsigned(bytes.data() + table + index * offsetSize, offsetSize);
        if (offset >= size) {
            return {};
        }
        const std::uint8_t marker = bytes[offset];
        const unsigned type = marker >> 4;
        if (type != 0xA && type != 0xB && type != 0xC && type != 0xD) {
            return {};
        }
        std::uint64_t count = marker & 0x0F;
        std::size_t at = static_cast<std::size_t>(offset) + 1;
        if (count == 0x0F) {
            if (at >= size || (bytes[at] >> 4) != 0x1) {
                return {};
            }
            const std::size_t countSize = std::size_t{1} << (bytes[at] & 0x0F);
            if (countSize > size - at - 1) {
                return {};
            }
            count = readUnsigned(bytes.data() + at + 1, countSize);
            at += 1 + countSize;
        }
        if (count > (size - at) / refSize) {
            return {};
        }
        const std::uint64_t references = type == 0xD ? 2 * count : count;
        if (references > (size - at) / refSize) {
            return {};
        }
        return {at, references};
    };

    enum : std::uint8_t { unseen, open, done };
    std::vector<std::uint8_t> state(static_cast<std::size_t>(objectCount), unseen);
    std::vector<std::uint64_t> nodes(static_cast<std::size_t>(objectCount), 0);
    struct Frame {
        std::uint64_t index;
        Children children;
        std::uint64_t next;
        std::uint64_t total;
    };
    // Depth-first with our own stack, each object measured once: the walk is linear in the list's size.
    std::vector<Frame> path;
    path.push_back({root, childrenOf(root), 0, 1});
    state[static_cast<std::size_t>(root)] = open;
    while (!path.empty()) {
        Frame& frame = path.back();
        if (frame.next == frame.children.count) {
            const auto finished = frame;
            state[static_cast<std::size_t>(finished.index)] = done;
            nodes[static_cast<std::size_t>(finished.index)] = finished.total;
            path.pop_back();
            if (!path.empty()) {
                path.back().total += finished.total;
                if (path.back().total > limit) {
                    return false;
                }
            }
            continue;
        }
        const std::uint64_t child =
            readUnsigned(bytes.data() + frame.children.first + frame.next * refSize, refSize);
        ++frame.next;
        if (child >= objectCount) {
            continue;  // the reader refuses it
        }
        switch (state[static_cast<std::size_t>(child)]) {
        case open:
            return false;  // a loop
        case done:
            frame.total += nodes[static_cast<std::size_t>(child)];
            if (frame.total > limit) {
                return false;
            }
            break;
        default:
            if (path.size() == maximumBinaryDepth) {
                return false;
            }
            state[static_cast<std::size_t>(child)] = open;
            path.push_back({child, childrenOf(child), 0, 1});
            break;
        }
    }
    return true;
}

// What the scan of an XML list found: a dictionary ending on a key, and the empty-element keys to respell.
struct XmlScan {
    bool danglingKey = false;
    std::vector<std::pair<std::size_t, std::size_t>> emptyKeys;  // [begin, end) of each <key/>
};

// One pass over the markup: declarations, processing instructions, comments and character data are skipped,
// quoted attribute values may hold '>', and every other tag opens or closes an element. Whatever is not
// well-formed is left to the reader, which refuses it.
XmlScan scanXml(std::string_view text) {
    struct Element {
        bool isDictionary;
        bool keyWaiting;  // dictionaries: the last child was a key
    };
    std::vector<Element> open;
    XmlScan scan;
    const auto skipPast = [&](std::size_t from, std::string_view end) {
        const std::size_t found = text.find(end, from);
        return found == std::string_view::npos ? text.size() : found + end.size();
    };
    const auto nameEnd = [&](std::size_t from) {
        while (from < text.size() && text[from] != '>' && text[from] != '/' && text[from] != ' ' && text[from] != '\t' &&
               text[from] != '\n' && text[from] != '\r') {
            ++from;
        }
        return from;
    };
    std::size_t at = 0;
    while ((at = text.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = text.substr(at);
        if (rest.starts_with("<?")) {
            at = skipPast(at, "?>");
        } else if (rest.starts_with("<!--")) {
            at = skipPast(at, "-->");
        } else if (rest.starts_with("<![CDATA[")) {
            at = skipPast(at, "]]>");
        } else if (rest.starts_with("<!")) {
            // A declaration; its internal subset is bracketed and may hold '>' in quotes and in its own markup.
            int depth = 0;
            char quote = 0;
            for (++at; at < text.size(); ++at) {
                const char c = text[at];
                if (quote != 0) {
                    quote = c == quote ? 0 : quote;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '[') {
                    ++depth;
                } else if (c == ']') {
                    --depth;
                } else if (c == '>' && depth <= 0) {
                    break;
                }
            }
            ++at;
        } else if (rest.starts_with("</")) {
            const std::string_view name = text.substr(at + 2, nameEnd(at + 2) - at - 2);
            if (!open.empty()) {
                if (name == "dict" && open.back().isDictionary && open.back().keyWaiting) {
                    scan.danglingKey = true;
                }
                open.pop_back();
            }
            at = skipPast(at, ">");
        } else {
            const std::size_t begin = at;
            const std::string_view name = text.substr(at + 1, nameEnd(at + 1) - at - 1);
            char quote = 0;
            for (++at; at < text.size() && (quote != 0 || text[at] != '>'); ++at) {
                if (quote != 0) {
                    quote = text[at] == quote ? 0 : quote;
                } else if (text[at] == '"' || text[at] == '\'') {
                    quote = text[at];
                }
            }
            const bool empty = at < text.size() && text[at - 1] == '/';
            ++at;
            if (!open.empty() && open.back().isDictionary) {
                open.back().keyWaiting = name == "key";
            }
            if (empty) {
                if (name == "key") {
                    scan.emptyKeys.emplace_back(begin, at);
                }
            } else {
                open.push_back({name == "dict", false});
            }
        }
    }
    return scan;
}

bool readsAsDictionary(std::span<const std::uint8_t> bytes) noexcept {
    plist_t root = nullptr;
    // Binary lists are recognised by their magic, everything else is read as XML.
    plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), &root);
    const std::unique_ptr<void, decltype(&plist_free)> owner{root, &plist_free};
    // Dictionary keys are texts in both serialisations: the reader refuses a binary dictionary whose keys are not.
    return root != nullptr && plist_get_node_type(root) == PLIST_DICT;
}

struct Reading {
    std::span<const std::uint8_t> bytes;
    bool result = false;
};

void* readOnThisThread(void* argument) {
    auto* reading = static_cast<Reading*>(argument);
    reading->result = readsAsDictionary(reading->bytes);
    return nullptr;
}

// The read on a thread with a deep stack; nothing when no such thread can be made.
bool readOnDeepStack(Reading& reading) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return false;
    }
    pthread_t thread;
    const bool created = pthread_attr_setstacksize(&attributes, parserStackBytes) == 0 &&
                         pthread_create(&thread, &attributes, &readOnThisThread, &reading) == 0;
    pthread_attr_destroy(&attributes);
    if (created) {
        pthread_join(thread, nullptr);
    }
    return created;
}

}  // namespace

bool isDictionary(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        return false;
    }
    const bool binary = bytes.size() >= binaryMagicSize && std::memcmp(bytes.data(), binaryMagic, binaryMagicSize) == 0;
    // A list without shared containers builds at most one node per reference, and each reference takes a byte.
    if (binary && !binaryExpansionWithin(bytes, bytes.size())) {
        return false;
    }
    std::vector<std::uint8_t> respelt;
    if (!binary) {
        const XmlScan scan = scanXml({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
        if (scan.danglingKey) {
            return false;
        }
        if (!scan.emptyKeys.empty()) {
            constexpr std::string_view emptyKey = "<key></key>";
            std::size_t copied = 0;
            for (const auto& [begin, end] : scan.emptyKeys) {
                respelt.insert(respelt.end(), bytes.begin() + static_cast<std::ptrdiff_t>(copied),
                               bytes.begin() + static_cast<std::ptrdiff_t>(begin));
                respelt.insert(respelt.end(), emptyKey.begin(), emptyKey.end());
                copied = end;
            }
            respelt.insert(respelt.end(), bytes.begin() + static_cast<std::ptrdiff_t>(copied), bytes.end());
            if (respelt.size() > std::numeric_limits<std::uint32_t>::max()) {
                return false;
            }
            bytes = respelt;
        }
    }
    if (bytes.size() <= inlineReadBytes) {
        return readsAsDictionary(bytes);
    }
    Reading reading{bytes};
    if (!readOnDeepStack(reading)) {
        return readsAsDictionary(bytes);  // no thread to be had: read here, as a small list would be
    }
    return reading.result;
}

}  // namespace brume::propertylist
