// The buffer lists a route's device I/O hands to the render context: any buffer count, claimed sizes up to
// what really backs them, missing data, any sample bits and any frame count, for input and output routes
// of any width with the monitor and spectrum feeds on. Nothing may crash, overrun a buffer's claimed size
// or read past a narrower chain's planes, and every refused call counts exactly one error.
#include <Routing/InputMonitorBuffer.hpp>
#include <Routing/PassthroughRouteChain.hpp>
#include <Routing/RouteRenderContext.hpp>
#include <Routing/RouteSpectrumFeed.hpp>

#include <HAL/Types.hpp>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

namespace hal = platform::hal;

constexpr std::uint32_t mostBuffers = 6;
constexpr std::uint32_t mostFrames = 4200;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto chainChannels = input.ConsumeIntegralInRange<std::int64_t>(1, 4);
    const auto hardwareChannels = input.ConsumeIntegralInRange<std::int64_t>(1, 4);
    const auto direction = input.ConsumeBool() ? brume::AudioDirection::input : brume::AudioDirection::output;
    std::shared_ptr<brume::InputMonitorBuffer> monitor;
    std::shared_ptr<brume::RouteSpectrumFeed> feed;
    if (direction == brume::AudioDirection::input) {
        monitor = std::make_shared<brume::InputMonitorBuffer>(input.ConsumeIntegralInRange<std::uint32_t>(1, 4));
        monitor->ring().setEnabled(true);
        feed = brume::RouteSpectrumFeed::make(static_cast<std::uint32_t>(chainChannels), 48000);
        feed->setEnabled(true);
    }
    brume::RouteRenderContext context(std::make_shared<brume::PassthroughRouteChain>(chainChannels), chainChannels,
                                      hardwareChannels, nullptr, direction, monitor, feed, std::nullopt);

    const auto buffers = input.ConsumeIntegralInRange<std::uint32_t>(0, mostBuffers);
    std::vector<std::uint64_t> words((hal::audioBufferListByteCount(mostBuffers) + 7) / 8);
    auto* list = reinterpret_cast<hal::AudioBufferList*>(words.data());
    list->mNumberBuffers = buffers;
    std::vector<std::vector<float>> storage(buffers);
    for (std::uint32_t i = 0; i < buffers; ++i) {
        // Exactly as much memory as the buffer claims, so a write past the claim is caught.
        const auto samples = input.ConsumeIntegralInRange<std::uint32_t>(0, mostFrames);
        storage[i].resize(samples);
        const auto bytes = input.ConsumeBytes<std::uint8_t>(std::size_t{samples} * 4);
        std::memcpy(storage[i].data(), bytes.data(), bytes.size());
        const bool missing = input.ConsumeBool();
        list->mBuffers[i] = {1, samples * 4, missing || samples == 0 ? nullptr : storage[i].data()};
    }
    const bool noList = input.ConsumeBool();
    const auto repeats = input.ConsumeIntegralInRange<int>(1, 3);
    for (int k = 0; k < repeats; ++k) {
        const auto frames = input.ConsumeIntegralInRange<std::uint32_t>(0, mostFrames);
        const auto errors = context.renderErrorCounter().load();
        const auto status = context.render(noList ? nullptr : list, frames);
        const auto counted = context.renderErrorCounter().load() - errors;
        if ((status == 0 && counted != 0) || (status != 0 && counted != 1)) {
            __builtin_trap();
        }
        // Each accepted buffer now claims exactly the block; give it back its real size for the next call.
        for (std::uint32_t i = 0; i < buffers; ++i) {
            list->mBuffers[i].mDataByteSize = static_cast<std::uint32_t>(storage[i].size() * 4);
        }
    }
    return 0;
}
