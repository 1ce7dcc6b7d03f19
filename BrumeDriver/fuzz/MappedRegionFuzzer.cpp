// Hostile region files: whatever header the other process left in a region, building a ring over it and
// moving audio through the transport must neither crash nor reach outside the region.
//
// Input: the byte count the pair claims (4 bytes, little-endian), the transport's direction (1 byte, low
// bit: output), then up to 64 bytes of header; the planes are zero.
#include "DriverTransport.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t largestRegion = 64 + 32 * 65536;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brume;
    if (size < 5) {
        return 0;
    }
    static std::vector<std::uint64_t> region(largestRegion / 8);
    std::uint32_t claimed = 0;
    std::memcpy(&claimed, data, sizeof claimed);
    const auto byteCount = static_cast<std::int64_t>(claimed % (largestRegion + 1));
    const auto direction = (data[4] & 1) != 0 ? AudioDirection::output : AudioDirection::input;
    std::memset(region.data(), 0, 64);
    std::memcpy(region.data(), data + 5, std::min<std::size_t>(size - 5, 64));

    const auto transport = DriverTransport::make(2, 4096, direction);
    auto ring = transport->makeMappedRing(region.data(), byteCount);
    if (!ring) {
        return 0;
    }
    if (!transport->acquireRingGate()) {
        __builtin_trap();  // nobody else holds it
    }
    transport->replaceRing(std::move(ring));
    transport->releaseRingGate();

    static std::vector<float> block(32 * 4096, 0.5F);
    const auto width = transport->ringWidth();
    transport->writeMixInterleaved(block.data(), 4096, width);
    transport->readInputPlanar(block.data(), 4096, width);
    transport->storeOutputControls(transport->outputControls());
    return 0;
}
