// PreparedAUChain: a route's pipeline of Audio Unit effects, ready to render: every unit that is not
// bypassed is configured for the route's format, given its saved state and parameters, initialised, and
// wired so that it pulls its input straight from the previous unit's planes (zero copy). The chain exists
// only fully prepared: the constructor either returns it so, or releases everything and throws.
//
// From the constructor's call on the chain owns the nodes' instances and alone releases them, always on the
// main thread: when its constructor fails, before the error reaches the caller, and when its last reference
// goes, before that release returns (a release elsewhere waits for the main thread).
//
// Threads: built on a route coordinator's control queue; render and the input callback on the device's
// real-time I/O thread (one render at a time); the look-ups on the control queue, concurrently with
// rendering, since they only read the fixed node list.
#pragma once

#include <Hosting/AUChainError.hpp>
#include <Hosting/AUInputRenderContext.hpp>
#include <Hosting/AUScratchSet.hpp>
#include <Hosting/PreparedAUNode.hpp>

#include <Routing/RouteChain.hpp>

#include <BrumeCore/AudioStreamFormat.hpp>
#include <BrumeCore/SharedAudioCounter.hpp>
#include <BrumeCore/UUID.hpp>

#include <AVFoundation/AVAudioUnit.hpp>
#include <AudioToolbox/Types.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace brume {

class PreparedAUChain final : public RouteChain {
public:
    static constexpr std::size_t maximumNodes = 64;
    static constexpr std::size_t maximumParameters = 256;
    static constexpr std::size_t maximumStateBytes = 524288;

    // Throws AUChainError; see above for what happens to the nodes' instances.
    PreparedAUChain(std::vector<PreparedAUNode> nodes, AudioStreamFormat format);
    // Tears the chain down on the main thread (see above).
    ~PreparedAUChain();
    PreparedAUChain(const PreparedAUChain&) = delete;
    PreparedAUChain& operator=(const PreparedAUChain&) = delete;

    // The sum of the prepared units' latencies in frames, at most 2^32 - 1.
    std::uint32_t latencyFrames() const noexcept override { return latencyFrames_; }
    // Everything was done by the constructor.
    void prepare() override {}

    // One block from `input` into `output` (format().channels() planes each): 0 when the output holds the
    // processed block. -50 for 0 or more than 4096 frames, or for plane lists shorter than the channels
    // (nothing changes then); a unit's failing status is returned as it is and counted, and the output is
    // then left alone. Real-time safe.
    platform::audiotoolbox::OSStatus render(std::span<const float* const> input, std::span<float* const> output,
                                            std::uint32_t frames) noexcept override;

    // The live instance of the first node with this id, bypassed nodes included; null when no node has it,
    // or when its saved state or parameters could not be restored (an editor must not overwrite them).
    platform::audiotoolbox::AudioUnit audioUnit(const UUID& node) const override;
    // The version-3 object of that node; empty for a version-2 node as well.
    std::shared_ptr<platform::avfoundation::AUAudioUnit> auAudioUnit(const UUID& node) const override;

    const SharedAudioCounter& renderErrorCounter() const noexcept { return renderErrorCounter_; }
    // The sample time of the latest accepted render. Any thread.
    double lastRenderSampleTime() const noexcept { return lastRenderSampleTime_.load(std::memory_order_relaxed); }
    std::uint64_t nextSampleTimeFrames() const noexcept {
        return nextSampleTimeFrames_.load(std::memory_order_relaxed);
    }
    const std::vector<PreparedAUNode>& nodes() const noexcept { return nodes_; }
    const AudioStreamFormat& format() const noexcept { return format_; }
    // One per prepared node, in node order.
    const std::vector<AUScratchSet>& scratchSets() const noexcept { return scratchSets_; }
    const std::vector<std::shared_ptr<AUInputRenderContext>>& contexts() const noexcept { return contexts_; }

    // The callback on every prepared unit's input: hands the unit its context's planes in place. -50 for a
    // missing context input or list, channels outside 1...32, a frame count other than the context's or
    // above 4096, or a buffer count other than the channels. Real-time safe.
    static platform::audiotoolbox::OSStatus inputCallback(void* context,
                                                          platform::audiotoolbox::AudioUnitRenderActionFlags* flags,
                                                          const platform::audiotoolbox::AudioTimeStamp* timeStamp,
                                                          std::uint32_t bus, std::uint32_t frames,
                                                          platform::audiotoolbox::AudioBufferList* data);

private:
    struct Preparation;

    void validate(Preparation& preparation) const;
    void prepareUnits(Preparation& preparation);
    void prepareUnit(const PreparedAUNode& node, const Preparation& preparation, std::size_t index,
                     std::vector<platform::audiotoolbox::AudioUnit>& initialized);
    platform::audiotoolbox::OSStatus restoreSettings(const PreparedAUNode& node, const Preparation& preparation,
                                                     std::size_t index) const;
    void releaseAll(std::vector<platform::audiotoolbox::AudioUnit> initialized);

    std::uint32_t latencyFrames_ = 0;
    SharedAudioCounter renderErrorCounter_{std::uint64_t{0}};
    std::atomic<double> lastRenderSampleTime_{0};
    std::vector<PreparedAUNode> nodes_;
    AudioStreamFormat format_;
    std::vector<AUScratchSet> scratchSets_;
    std::vector<std::shared_ptr<AUInputRenderContext>> contexts_;
    std::atomic<std::uint64_t> nextSampleTimeFrames_{0};
    // The prepared units in node order, beside their scratch sets and contexts.
    std::vector<platform::audiotoolbox::AudioUnit> preparedUnits_;
    // Per node: its state or parameters could not be restored, so the editor look-ups refuse it.
    std::vector<bool> editorRefused_;
};

}  // namespace brume
