// MappedAudioRegion: where one shared region lives in this process (its mapping's address and size) and the
// identifier that names its file to the driver. A plain value; whoever made the mapping keeps it alive.
#pragma once

#include <cstdint>

namespace brume {

class MappedAudioRegion {
public:
    MappedAudioRegion(void* address, std::int64_t byteCount, std::uint64_t mappingIdentifier) noexcept
        : address_(address), byteCount_(byteCount), mappingIdentifier_(mappingIdentifier) {}

    void* address() const noexcept { return address_; }
    std::int64_t byteCount() const noexcept { return byteCount_; }
    // 1 to 2^63 - 1 for a region made by this process.
    std::uint64_t mappingIdentifier() const noexcept { return mappingIdentifier_; }

    bool operator==(const MappedAudioRegion&) const noexcept = default;

private:
    void* address_;
    std::int64_t byteCount_;
    std::uint64_t mappingIdentifier_;
};

}  // namespace brume
