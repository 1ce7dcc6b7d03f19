// SharedAudioTransport: the engine's rings over the two shared regions once the driver has accepted them:
// the input route's render thread writes the input ring, the output route's reads the output ring (through
// an OutputTransportReader), and the output coordinator reads the controls that clients set on the virtual
// device and publishes the physical device's controls in the output region's header.
//
// attach runs on a control thread before any route uses the transport (start-up, or a route activation);
// the real-time calls then read its fields without a lock. A failed attach leaves everything as it was;
// the transport never detaches.
#pragma once

#include <Routing/DriverMappedTransportControl.hpp>
#include <Routing/MappedAudioRegion.hpp>

#include <BrumeCore/BoundedAudioRing.hpp>
#include <BrumeCore/SharedAudioLayout.hpp>
#include <BrumeCore/SharedOutputControlState.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace brume {

class SharedAudioTransport {
public:
    // How often the control read tries for a generation that stays put across it.
    static constexpr int outputControlReadAttempts = 8;

    // The output controls as clients left them, with the generation they were read at.
    struct OutputControlReading {
        SharedOutputControlState state;
        std::uint64_t generation;
        bool operator==(const OutputControlReading&) const noexcept = default;
    };

    // Empty and not attached.
    explicit SharedAudioTransport(const SharedAudioLayout& layout) noexcept : layout_(layout) {}
    SharedAudioTransport(const SharedAudioTransport&) = delete;
    SharedAudioTransport& operator=(const SharedAudioTransport&) = delete;

    // Builds validating rings over both regions with the transport's layout, then hands the pair to the
    // driver; only when it accepts are rings, regions and control kept. Throws SharedAudioTransportError:
    // invalidRegion(direction) for a region whose header does not validate, driverRejectedPair for a
    // missing control or a refusal. A control thread.
    void attach(const MappedAudioRegion& input, const MappedAudioRegion& output,
                std::shared_ptr<DriverMappedTransportControl> control);

    // Real-time safe, the input route's render thread: writes min(frames, framesPerBlock) frames of a planar
    // block whose channel c starts at source + c x frames into the input ring; returns the frames written,
    // 0 before an attach.
    std::uint32_t write(const float* source, std::uint32_t frames) noexcept;
    // Real-time safe, the output route's render thread: the mirror on the output ring.
    std::uint32_t read(float* destination, std::uint32_t frames) noexcept;

    // The output controls in the output header, read between two equal generations (at most 8 tries);
    // nothing before an attach or when every try saw the generation move. The output coordinator's queue.
    std::optional<OutputControlReading> outputControls() const;
    // Stores the physical device's controls in the output header, advancing the generation, and hands the
    // pair to the driver again so that it shows or hides its controls; the driver's answer is returned. A
    // state equal to the header's is left alone (true, nothing written). False before an attach. The output
    // coordinator's queue.
    bool publishOutputControls(const SharedOutputControlState& state);

    // The read loop of outputControls over any source of generations and states.
    template <class Generation, class State>
    static std::optional<OutputControlReading> consistentReading(Generation&& generation, State&& state) {
        for (int attempt = 0; attempt < outputControlReadAttempts; ++attempt) {
            const std::uint64_t before = generation();
            const SharedOutputControlState read = state();
            if (generation() == before) {
                return OutputControlReading{read, before};
            }
        }
        return std::nullopt;
    }

    const SharedAudioLayout& layout() const noexcept { return layout_; }
    bool attached() const noexcept { return attached_.load(std::memory_order_acquire); }
    const std::shared_ptr<BoundedAudioRing>& inputRing() const noexcept { return inputRing_; }
    const std::shared_ptr<BoundedAudioRing>& outputRing() const noexcept { return outputRing_; }
    const std::optional<MappedAudioRegion>& inputRegion() const noexcept { return inputRegion_; }
    const std::optional<MappedAudioRegion>& outputRegion() const noexcept { return outputRegion_; }
    const std::shared_ptr<DriverMappedTransportControl>& driverControl() const noexcept { return driverControl_; }

private:
    SharedAudioLayout layout_;
    std::shared_ptr<BoundedAudioRing> inputRing_;
    std::shared_ptr<BoundedAudioRing> outputRing_;
    std::optional<MappedAudioRegion> inputRegion_;
    std::optional<MappedAudioRegion> outputRegion_;
    std::shared_ptr<DriverMappedTransportControl> driverControl_;
    std::atomic<bool> attached_{false};
};

}  // namespace brume
