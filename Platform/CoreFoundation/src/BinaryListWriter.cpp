// Our own writer of the binary form. libplist's writer shares equal data objects or not depending on where
// their nodes happen to lie in memory, so its bytes differ from run to run; these do not.
#include "BinaryListWriter.hpp"

#include <CoreFoundation/Array.hpp>
#include <CoreFoundation/Boolean.hpp>
#include <CoreFoundation/Data.hpp>
#include <CoreFoundation/Dictionary.hpp>
#include <CoreFoundation/Number.hpp>
#include <CoreFoundation/String.hpp>
#include <CoreFoundation/UUID.hpp>

#include <utf8proc.h>

#include <algorithm>
#include <bit>
#include <map>
#include <utility>

namespace platform::cf::detail {
namespace {

// The bytes needed for an unsigned value: 1, 2, 4 or 8.
std::size_t widthOf(std::uint64_t value) noexcept {
    // Each bound is the largest value that still fits: 0xFF takes one byte, 0x100 takes two. Zero
    // takes one, so a width is never 0.
    return value <= 0xFF ? 1 : value <= 0xFFFF ? 2 : value <= 0xFFFF'FFFF ? 4 : 8;
}

void putBigEndian(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width) {
    // Counts down so that the highest byte goes first: 300 at width 2 gives 01 2C. Bits above
    // `width` bytes are dropped, so callers must pick a width that holds the value.
    for (std::size_t i = width; i-- > 0;) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

void putInteger(std::vector<std::uint8_t>& out, std::int64_t value) {
    // Negative values take all eight bytes, read as signed; the shorter forms are unsigned.
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const std::size_t width = value < 0 ? 8 : widthOf(bits);
    // The low nibble is the power of two of the width, 0 to 3 for 1, 2, 4 or 8 bytes. So 255 gives
    // 10 FF, while -1 gives 13 and eight bytes of FF.
    out.push_back(static_cast<std::uint8_t>(0x10 | std::countr_zero(width)));
    putBigEndian(out, bits, width);
}

// A marker with its count: in the low nibble below 15, else 0xF followed by the count as an integer.
void putMarker(std::vector<std::uint8_t>& out, std::uint8_t kind, std::uint64_t count) {
    if (count < 15) {
        out.push_back(static_cast<std::uint8_t>(kind << 4 | count));
        return;
    }
    // A nibble of 0xF announces a separate count, which is why 15 itself cannot use the short
    // form: a text of 15 ASCII characters starts 5F 10 0F.
    out.push_back(static_cast<std::uint8_t>(kind << 4 | 0xF));
    putInteger(out, static_cast<std::int64_t>(count));
}

// Works in two passes. `number` walks the object tree and gives each object its place in
// `objects_`; `write` then encodes the entries in that order. The passes cannot be merged, because
// the width of a reference depends on the final count of objects. One Writer serves one list,
// since its tables are not cleared.
class Writer {
public:
    explicit Writer(std::string& error) : error_(error) {}

    bool write(TypeRef root, std::vector<std::uint8_t>& out) {
        // The root is numbered first and so gets 0, the root number the trailer states below. On
        // failure `out` has not been touched.
        if (number(root) == none) {
            return false;
        }
        // The highest number is one less than the count, so this width holds every reference.
        const std::size_t referenceSize = widthOf(objects_.size());
        // Replaces whatever `out` held. The offsets are positions in `out`, so the header has to
        // start at 0.
        out.assign({'b', 'p', 'l', 'i', 's', 't', '0', '0'});
        std::vector<std::uint64_t> offsets;
        offsets.reserve(objects_.size());
        for (const auto& object : objects_) {
            offsets.push_back(out.size());
            encode(object, referenceSize, out);
        }
        const std::uint64_t table = out.size();
        // Every object starts before the table, so the width of the table's own position holds
        // every offset.
        const std::size_t offsetSize = widthOf(table);
        for (const auto offset : offsets) {
            putBigEndian(out, offset, offsetSize);
        }
        // The trailer is 32 bytes: six zeros, the two widths, then object count, root number and
        // table position at eight bytes each. An array holding true twice gives 8 header bytes, A2
        // 01 01, 09, the offsets 08 0B with the table at 12, and the trailer: 46 bytes.
        out.insert(out.end(), {0, 0, 0, 0, 0, 0});
        out.push_back(static_cast<std::uint8_t>(offsetSize));
        out.push_back(static_cast<std::uint8_t>(referenceSize));
        putBigEndian(out, objects_.size(), 8);
        putBigEndian(out, 0, 8);
        putBigEndian(out, table, 8);
        return true;
    }

private:
    static constexpr std::size_t none = ~std::size_t{0};

    // The object is not retained here, so the root and all it holds must stay alive until `write`
    // returns.
    struct Entry {
        TypeRef object;
        std::vector<std::size_t> references;  // of a container: keys first for a dictionary
    };

    // The object's number, made on first sight (scalars of equal value share one); none on failure.
    std::size_t number(TypeRef object) {
        const TypeID type = getTypeID(object);
        if (type == stringGetTypeID() || type == dataGetTypeID() || type == numberGetTypeID() ||
            type == booleanGetTypeID()) {
            // Dictionary keys are numbered through here as well, so this check covers them too.
            if (type == stringGetTypeID() && stringGetUTF8(static_cast<StringRef>(object)).find('\0') != std::string::npos) {
                error_ = "The property list holds a text with a NUL character, which no reader here takes.";
                return none;
            }
            auto scalar = scalarKey(object, type);
            const auto found = scalars_.find(scalar);
            if (found != scalars_.end()) {
                return found->second;
            }
            // The size before the push is the position the new entry is about to take, so this
            // must come before `push_back`.
            scalars_.emplace(std::move(scalar), objects_.size());
            objects_.push_back({object, {}});
            return objects_.size() - 1;
        }
        if (type == arrayGetTypeID()) {
            const auto array = static_cast<ArrayRef>(object);
            const std::size_t self = objects_.size();
            // Takes the container's place before its children take theirs, so a parent has a lower
            // number than the children first met under it. Containers are not looked up for
            // sharing: an equal array met again is written again.
            objects_.push_back({object, {}});
            std::vector<std::size_t> references;
            for (Index i = 0; i < arrayGetCount(array); ++i) {
                const std::size_t child = number(arrayGetValueAtIndex(array, i));
                if (child == none) {
                    return none;
                }
                references.push_back(child);
            }
            // Reached by position, because numbering the children may have moved the entries of
            // `objects_` in memory.
            objects_[self].references = std::move(references);
            return self;
        }
        if (type == dictionaryGetTypeID()) {
            const auto dictionary = static_cast<DictionaryRef>(object);
            std::vector<std::pair<std::string, Index>> order;
            for (Index i = 0; i < dictionaryGetCount(dictionary); ++i) {
                // The text comes first in the pair and so decides the sort; the index leads back
                // to the entry. Insertion order thus has no effect on the bytes.
                order.emplace_back(stringGetUTF8(dictionaryGetKeyAtIndex(dictionary, i)), i);
            }
            std::sort(order.begin(), order.end());
            const std::size_t self = objects_.size();
            objects_.push_back({object, {}});
            std::vector<std::size_t> keys;
            std::vector<std::size_t> values;
            for (const auto& [text, index] : order) {
                // Each key is numbered just before its value. For {"a": 1, "b": 1} the dictionary
                // is 0, "a" is 1, the integer is 2, "b" is 3, and the second value shares 2.
                const std::size_t key = number(dictionaryGetKeyAtIndex(dictionary, index));
                const std::size_t value = number(dictionaryGetValueAtIndex(dictionary, index));
                if (key == none || value == none) {
                    return none;
                }
                keys.push_back(key);
                values.push_back(value);
            }
            // The format wants all key references before all value references: 1, 3, 2, 2 in that
            // example.
            keys.insert(keys.end(), values.begin(), values.end());
            objects_[self].references = std::move(keys);
            return self;
        }
        error_ = std::string{"The property list holds "} + (type == uuidGetTypeID() ? "a UUID" : "a URL") +
                 ", which no property list can carry.";
        return none;
    }

    // The kind and the value, as one key for sharing equal scalars.
    static std::vector<std::uint8_t> scalarKey(TypeRef object, TypeID type) {
        std::vector<std::uint8_t> key{static_cast<std::uint8_t>(type)};
        // Since the key holds the encoded bytes, integer 1 and float 1.0 stay separate objects,
        // and so do 0.0 and -0.0.
        encodeScalar(object, type, key);
        return key;
    }

    static void encodeScalar(TypeRef object, TypeID type, std::vector<std::uint8_t>& out) {
        if (type == booleanGetTypeID()) {
            out.push_back(booleanGetValue(static_cast<BooleanRef>(object)) ? 0x09 : 0x08);
        } else if (type == numberGetTypeID()) {
            const auto number = static_cast<NumberRef>(object);
            if (numberIsFloatType(number)) {
                out.push_back(0x23);
                // The dereference relies on the check above: a float always yields its double,
                // just as a non-float always yields its integer below.
                putBigEndian(out, std::bit_cast<std::uint64_t>(*numberGetDouble(number)), 8);
            } else {
                putInteger(out, *numberGetInt64(number));
            }
        } else if (type == dataGetTypeID()) {
            const auto data = static_cast<DataRef>(object);
            const auto length = static_cast<std::size_t>(dataGetLength(data));
            putMarker(out, 0x4, length);
            // Empty data has a null pointer and length 0, which makes an empty range here.
            out.insert(out.end(), dataGetBytePtr(data), dataGetBytePtr(data) + length);
        } else {
            encodeText(stringGetUTF8(static_cast<StringRef>(object)), out);
        }
    }

    // ASCII as bytes; anything else as big-endian UTF-16, counted in units.
    static void encodeText(const std::string& text, std::vector<std::uint8_t>& out) {
        // The cast matters where `char` is signed: bytes from 0x80 up would be negative and pass
        // as ASCII. An empty text passes and is written as the single byte 50.
        if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
            putMarker(out, 0x5, text.size());
            out.insert(out.end(), text.begin(), text.end());
            return;
        }
        std::vector<std::uint16_t> units;
        const auto* at = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
        auto remaining = static_cast<utf8proc_ssize_t>(text.size());
        while (remaining > 0) {
            utf8proc_int32_t codepoint = 0;
            const auto used = utf8proc_iterate(at, remaining, &codepoint);  // strings are checked at creation
            at += used;
            remaining -= used;
            if (codepoint >= 0x10000) {
                codepoint -= 0x10000;
                // Code points above 0xFFFF become a surrogate pair: U+1F600 leaves 0xF600, which
                // splits into D83D and DE00.
                units.push_back(static_cast<std::uint16_t>(0xD800 + (codepoint >> 10)));
                units.push_back(static_cast<std::uint16_t>(0xDC00 + (codepoint & 0x3FF)));
            } else {
                units.push_back(static_cast<std::uint16_t>(codepoint));
            }
        }
        // Units have to be collected first, as their count precedes them and differs from the
        // UTF-8 length: "é" is two bytes there but one unit, giving 61 00 E9.
        putMarker(out, 0x6, units.size());
        for (const auto unit : units) {
            putBigEndian(out, unit, 2);
        }
    }

    static void encode(const Entry& entry, std::size_t referenceSize, std::vector<std::uint8_t>& out) {
        const TypeID type = getTypeID(entry.object);
        if (type == arrayGetTypeID() || type == dictionaryGetTypeID()) {
            const bool isDictionary = type == dictionaryGetTypeID();
            // A dictionary's count is its pairs, half its references: the example above is D2 01
            // 03 02 02. Children are written as numbers only, so this does not recurse.
            putMarker(out, isDictionary ? 0xD : 0xA, isDictionary ? entry.references.size() / 2 : entry.references.size());
            for (const auto reference : entry.references) {
                putBigEndian(out, reference, referenceSize);
            }
            return;
        }
        encodeScalar(entry.object, type, out);
    }

    std::string& error_;
    // An entry's position is its object's number and also its place in the output.
    std::vector<Entry> objects_;
    // Encoded scalar to its number. It is only searched, never walked, so its order does not reach
    // the output.
    std::map<std::vector<std::uint8_t>, std::size_t> scalars_;
};

}  // namespace

bool writeBinaryList(TypeRef root, std::vector<std::uint8_t>& out, std::string& error) {
    return Writer{error}.write(root, out);
}

}  // namespace platform::cf::detail
