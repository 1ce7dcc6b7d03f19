// The reader copies a shared container at every reference to it, so a few hundred bytes can expand into
// billions of nodes; for each node it scans all its ancestors, so a deep chain takes time quadratic in its
// depth; and it cuts a text with a NUL character short (and ends the process reading such a key). This walk
// finds all three first, visiting each object once with a stack of its own, and reads nothing outside the
// buffer.
#include "BinaryListCheck.hpp"

#include <vector>

namespace platform::cf::detail {
namespace {

constexpr std::size_t headerSize = 8;  // "bplist00"
constexpr std::size_t trailerSize = 32;

// Big-endian unsigned integer; of more than eight bytes only the last eight count, as in the reader.
std::uint64_t bigEndian(const std::uint8_t* at, std::size_t size) noexcept {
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

struct References {
    std::size_t first = 0;  // byte position of the first reference
    std::uint64_t count = 0;
};

// Where an object's payload starts and how many elements it has (bytes, UTF-16 units, references), from
// its marker and the count that may follow it; false when that runs out of the buffer.
bool payloadOf(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t& at, std::uint64_t& count) noexcept {
    const std::size_t size = bytes.size();
    count = bytes[offset] & 0x0F;
    at = offset + 1;
    if (count != 0x0F) {
        return true;
    }
    if (at >= size || (bytes[at] >> 4) != 0x1) {
        return false;
    }
    const std::size_t countSize = std::size_t{1} << (bytes[at] & 0x0F);
    if (countSize > size - at - 1) {
        return false;
    }
    count = bigEndian(bytes.data() + at + 1, countSize);
    at += 1 + countSize;
    return true;
}

class List {
public:
    explicit List(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    // False when the trailer cannot be followed (the reader then refuses the list itself).
    bool readTrailer() {
        const std::size_t size = bytes_.size();
        if (size < headerSize + trailerSize) {
            return false;
        }
        const std::uint8_t* trailer = bytes_.data() + size - trailerSize;
        offsetSize_ = trailer[6];
        referenceSize_ = trailer[7];
        objects_ = bigEndian(trailer + 8, 8);
        root_ = bigEndian(trailer + 16, 8);
        table_ = bigEndian(trailer + 24, 8);
        return offsetSize_ != 0 && referenceSize_ != 0 && objects_ != 0 && root_ < objects_ && table_ < size &&
               objects_ <= (size - table_) / offsetSize_;
    }

    std::uint64_t objects() const noexcept { return objects_; }
    std::uint64_t root() const noexcept { return root_; }

    // The references held by object `index` when it is an array, a set or a dictionary (keys and values).
    References referencesOf(std::uint64_t index) const noexcept {
        const std::uint64_t offset = offsetOf(index);
        if (offset >= bytes_.size()) {
            return {};
        }
        const unsigned kind = bytes_[offset] >> 4;
        std::size_t at = 0;
        std::uint64_t count = 0;
        if ((kind != 0xA && kind != 0xB && kind != 0xC && kind != 0xD) ||
            !payloadOf(bytes_, static_cast<std::size_t>(offset), at, count)) {
            return {};
        }
        const std::uint64_t room = (bytes_.size() - at) / referenceSize_;
        if (count > room || (kind == 0xD && count > room / 2)) {
            return {};
        }
        return {at, kind == 0xD ? 2 * count : count};
    }

    // A text holding a NUL character: the reader cuts such a text short, and as a dictionary key it fails
    // an assertion, ending the process, when the key is read.
    bool isTextWithNul(std::uint64_t index) const noexcept {
        const std::uint64_t offset = offsetOf(index);
        if (offset >= bytes_.size()) {
            return false;
        }
        const unsigned kind = bytes_[offset] >> 4;
        std::size_t at = 0;
        std::uint64_t count = 0;
        if ((kind != 0x5 && kind != 0x6) || !payloadOf(bytes_, static_cast<std::size_t>(offset), at, count)) {
            return false;
        }
        const std::size_t width = kind == 0x5 ? 1 : 2;
        if (count > (bytes_.size() - at) / width) {
            return false;  // the reader refuses it
        }
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::size_t unit = at + static_cast<std::size_t>(i) * width;
            if (bytes_[unit] == 0 && (width == 1 || bytes_[unit + 1] == 0)) {
                return true;
            }
        }
        return false;
    }

    std::uint64_t reference(const References& references, std::uint64_t n) const noexcept {
        return bigEndian(bytes_.data() + references.first + n * referenceSize_, referenceSize_);
    }

private:
    std::uint64_t offsetOf(std::uint64_t index) const noexcept {
        return bigEndian(bytes_.data() + table_ + index * offsetSize_, offsetSize_);
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t offsetSize_ = 0;
    std::size_t referenceSize_ = 0;
    std::uint64_t objects_ = 0;
    std::uint64_t root_ = 0;
    std::uint64_t table_ = 0;
};

}  // namespace

bool binaryListIsReadable(std::span<const std::uint8_t> bytes, std::uint64_t nodeLimit, std::size_t depthLimit) {
    List list{bytes};
    if (!list.readTrailer()) {
        return true;
    }
    enum : std::uint8_t { unseen, open, measured };
    std::vector<std::uint8_t> state(static_cast<std::size_t>(list.objects()), unseen);
    // Nodes the reader builds for each measured object, itself included.
    std::vector<std::uint64_t> nodes(static_cast<std::size_t>(list.objects()), 0);
    struct Step {
        std::uint64_t object;
        References references;
        std::uint64_t next;
        std::uint64_t nodes;
    };
    std::vector<Step> path;
    // False for a text the reader cannot take.
    const auto enter = [&](std::uint64_t object) {
        if (list.isTextWithNul(object)) {
            return false;
        }
        state[static_cast<std::size_t>(object)] = open;
        path.push_back({object, list.referencesOf(object), 0, 1});
        return true;
    };
    if (!enter(list.root())) {
        return false;
    }
    while (!path.empty()) {
        Step& step = path.back();
        if (step.next == step.references.count) {
            const Step done = step;
            path.pop_back();
            state[static_cast<std::size_t>(done.object)] = measured;
            nodes[static_cast<std::size_t>(done.object)] = done.nodes;
            if (!path.empty() && (path.back().nodes += done.nodes) > nodeLimit) {
                return false;
            }
            continue;
        }
        const std::uint64_t child = list.reference(step.references, step.next++);
        if (child >= list.objects()) {
            continue;
        }
        switch (state[static_cast<std::size_t>(child)]) {
        case open:
            return false;
        case measured:
            if ((step.nodes += nodes[static_cast<std::size_t>(child)]) > nodeLimit) {
                return false;
            }
            break;
        default:
            if (path.size() == depthLimit || !enter(child)) {
                return false;
            }
            break;
        }
    }
    return true;
}

}  // namespace platform::cf::detail
