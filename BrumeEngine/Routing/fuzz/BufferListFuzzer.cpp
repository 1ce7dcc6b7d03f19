// The buffer lists the platform hands to the analyser (a tap's I/O procedure, a route's feed) and to the
// monitor's render: any number of buffers, channel counts, claimed sizes up to what really backs them,
// missing data and any sample bits. Nothing may crash, overrun or read past a buffer's claimed size.
#include <Routing/InputMonitorBuffer.hpp>
#include <Routing/OutputSpectrum.hpp>

#include <Dispatch/Time.hpp>
#include <HAL/Types.hpp>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

namespace hal = platform::hal;

constexpr std::uint32_t mostBuffers = 34;
constexpr std::uint32_t mostFrames = 4200;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto buffers = input.ConsumeIntegralInRange<std::uint32_t>(0, mostBuffers);
    std::vector<std::uint64_t> words((hal::audioBufferListByteCount(mostBuffers) + 7) / 8);
    auto* list = reinterpret_cast<hal::AudioBufferList*>(words.data());
    list->mNumberBuffers = buffers;
    std::vector<std::vector<float>> storage(buffers);
    for (std::uint32_t i = 0; i < buffers; ++i) {
        const auto channels = input.ConsumeIntegralInRange<std::uint32_t>(0, 4);
        const auto frames = input.ConsumeIntegralInRange<std::uint32_t>(0, mostFrames);
        // Exactly as much memory as the buffer claims, so a read past the claim is caught.
        const auto samples = input.ConsumeIntegralInRange<std::uint32_t>(0, std::max(channels, 1u) * frames);
        storage[i].resize(samples);
        const auto bytes = input.ConsumeBytes<std::uint8_t>(std::size_t{samples} * 4);
        std::memcpy(storage[i].data(), bytes.data(), bytes.size());
        const bool missing = input.ConsumeBool();
        list->mBuffers[i] = {channels, samples * 4, missing || samples == 0 ? nullptr : storage[i].data()};
    }
    const auto analyserChannels = input.ConsumeIntegralInRange<std::uint32_t>(1, 3);
    const auto renderFrames = input.ConsumeIntegralInRange<std::uint32_t>(0, mostFrames);
    const auto repeats = input.ConsumeIntegralInRange<int>(1, 4);

    brume::OutputSpectrum spectrum{analyserChannels, 44100};
    for (int k = 0; k < repeats; ++k) {
        spectrum.process(list);
    }
    for (const float level : spectrum.currentLevels(platform::dispatch::Time::now().uptimeNanoseconds())) {
        if (!(level >= 0.0F && level <= 1.0F)) {
            __builtin_trap();
        }
    }

    brume::InputMonitorBuffer monitor{2};
    monitor.ring().setEnabled(true);
    const std::vector<float> block(2 * 512, 0.5F);
    const float* planes[] = {block.data(), block.data() + 512};
    monitor.ring().write(planes, 2, 512);
    monitor.render(list->mNumberBuffers == 0 && input.ConsumeBool() ? nullptr : list, renderFrames);
    return 0;
}
