// RouteRenderContext: the real-time half of one active route. The route's device I/O calls render once per
// device cycle; each call moves one block from its source to its destination through the route's chain:
//
//   output: shared output ring -> ring-to-chain adapter -> chain -> chain-to-hardware adapter -> device buffers
//   input:  device buffers -> hardware-to-chain adapter -> chain -> monitor and spectrum feeds
//           -> chain-to-transport adapter -> shared input ring; the chain's output also goes back onto the
//           device buffers
//
// Built on the coordinator's control queue before the route's I/O exists; released there after the I/O has
// stopped. Every buffer is allocated here, for the largest block, so render allocates nothing. The control
// queue reads the counters and peak words while render runs; they are atomic words.
#pragma once

#include <Routing/InputMonitorBuffer.hpp>
#include <Routing/OutputTransportReader.hpp>
#include <Routing/RouteChain.hpp>
#include <Routing/RouteMatrices.hpp>
#include <Routing/RouteSpectrumFeed.hpp>
#include <Routing/SharedAudioTransport.hpp>

#include <BrumeCore/AudioDirection.hpp>
#include <BrumeCore/SharedAudioCounter.hpp>

#include <HAL/Types.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace brume {

class RouteRenderContext {
public:
    // The largest block a render accepts (the shared layout's largest block).
    static constexpr std::uint32_t maximumFrames = 4096;

    // Control queue. `channels` is the chain width C, `hardwareChannels` the device's width H. An output
    // route reads the transport's output ring; an input route writes its input ring. The monitor buffer and
    // the spectrum feed belong to an input route; matrices to an output route with a transport. Throws
    // std::invalid_argument for a missing chain, C or H outside 1 to 32, or matrices whose widths are not
    // ring width -> C and C -> H.
    RouteRenderContext(std::shared_ptr<RouteChain> chain, std::int64_t channels, std::int64_t hardwareChannels,
                       std::shared_ptr<SharedAudioTransport> transport, AudioDirection direction,
                       std::shared_ptr<InputMonitorBuffer> monitorBuffer,
                       std::shared_ptr<RouteSpectrumFeed> spectrumFeed, std::optional<RouteMatrices> matrices);
    RouteRenderContext(const RouteRenderContext&) = delete;
    RouteRenderContext& operator=(const RouteRenderContext&) = delete;

    // The route's render handler: the device's real-time I/O thread only; allocates nothing, takes no lock,
    // never waits. `buffers` holds one non-interleaved float32 buffer per hardware channel: what the device
    // will play (output) or what it captured (input). -50, counting one render error and touching nothing
    // else, for frames outside 1 to 4096, a missing list or one whose buffer count is not H; -50 with one
    // render error as well for a buffer without data or shorter than the block. A failing chain counts a
    // render error, turns the block into silence and its status is returned.
    platform::hal::OSStatus render(platform::hal::AudioBufferList* buffers, std::uint32_t frames) noexcept;

    const std::shared_ptr<RouteChain>& chain() const noexcept { return chain_; }
    const std::optional<RouteMatrices>& matrices() const noexcept { return matrices_; }
    AudioDirection direction() const noexcept { return direction_; }
    std::int64_t channels() const noexcept { return channels_; }
    std::int64_t hardwareChannels() const noexcept { return hardwareChannels_; }
    // How many device channels feed the chain: min(C, H) for input, H for output.
    std::int64_t hardwareSourceChannels() const noexcept { return hardwareSourceChannels_; }
    // R: the transport's ring width, or H without a transport.
    std::int64_t transportChannels() const noexcept { return transportChannels_; }
    const std::shared_ptr<InputMonitorBuffer>& monitorBuffer() const noexcept { return monitorBuffer_; }
    const std::shared_ptr<RouteSpectrumFeed>& spectrumFeed() const noexcept { return spectrumFeed_; }
    // The output route's ring reader; null for every other route.
    const OutputTransportReader* transportReader() const noexcept { return reader_.get(); }

    // Counters, read on the control queue. Frames given to the chain, frames missing from the output ring,
    // failed render calls.
    const SharedAudioCounter& renderedCounter() const noexcept { return renderedCounter_; }
    const SharedAudioCounter& underrunCounter() const noexcept { return underrunCounter_; }
    const SharedAudioCounter& renderErrorCounter() const noexcept { return renderErrorCounter_; }
    // Peak words of the chain's input and output: the float bits of the peak in bits 0-31, the low 32 bits
    // of the peak window it was stored under in bits 32-63. A reader counts a word only when its window is
    // the one it read, then advances the window.
    const SharedAudioCounter& rawPeak() const noexcept { return rawPeak_; }
    const SharedAudioCounter& postPeak() const noexcept { return postPeak_; }
    SharedAudioCounter& peakWindow() noexcept { return peakWindow_; }
    const SharedAudioCounter& peakWindow() const noexcept { return peakWindow_; }

    // The peak a word holds when its window is `window`'s low 32 bits; nothing otherwise.
    static std::optional<float> peakInWindow(std::uint64_t word, std::uint64_t window) noexcept;

private:
    using Planes = std::vector<float>;

    void ringToChain(std::uint32_t frames) noexcept;
    void hardwareToChain(std::uint32_t frames) noexcept;
    void chainToTransport(std::uint32_t frames) noexcept;
    void chainToHardware(std::uint32_t frames) noexcept;
    float* scratch(std::int64_t plane) noexcept;
    // Largest finite magnitude over the chain's planes, 0 when it is not finite.
    float chainPeak(std::uint32_t frames) const noexcept;
    static void storePeak(SharedAudioCounter& word, float peak, std::uint64_t window) noexcept;

    std::shared_ptr<RouteChain> chain_;
    std::optional<RouteMatrices> matrices_;
    AudioDirection direction_;
    std::int64_t channels_;
    std::int64_t hardwareChannels_;
    std::int64_t hardwareSourceChannels_;
    std::int64_t transportChannels_;
    std::int64_t scratchChannels_;

    Planes outputBuffers_;  // C planes of maximumFrames
    Planes adapterScratch_;  // N = max(C, H, R) planes of maximumFrames
    std::vector<const float*> inputPointers_;
    std::vector<const float*> adapterInputPointers_;
    std::vector<float*> adapterOutputPointers_;
    std::vector<float*> outputPointers_;
    // The monitor's planes: one per monitor channel, the chain's planes with the last repeated, so that the
    // monitor never reads past a narrower chain.
    std::vector<const float*> monitorPointers_;

    std::shared_ptr<SharedAudioTransport> transport_;
    std::unique_ptr<OutputTransportReader> reader_;
    bool writesTransport_ = false;
    Planes transportStorage_;  // R x maximumFrames, planar at the block's own stride

    std::shared_ptr<InputMonitorBuffer> monitorBuffer_;
    std::shared_ptr<RouteSpectrumFeed> spectrumFeed_;

    SharedAudioCounter renderedCounter_{std::uint64_t{0}};
    SharedAudioCounter underrunCounter_{std::uint64_t{0}};
    SharedAudioCounter renderErrorCounter_{std::uint64_t{0}};
    SharedAudioCounter rawPeak_{std::uint64_t{0}};
    SharedAudioCounter postPeak_{std::uint64_t{0}};
    SharedAudioCounter peakWindow_{std::uint64_t{0}};
};

}  // namespace brume
