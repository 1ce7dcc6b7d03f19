// RouteSpectrumFeed: the input route's spectrum. The input route's render thread writes its processed
// blocks (the first one or two chain channels) into the feed's capture queue; the route level meter's
// queue drains the queue through the six-band analyser and reads the bands. Off until the meter enables it,
// so that nothing gathers while nobody watches.
#pragma once

#include <Routing/AudioCaptureRing.hpp>
#include <Routing/OutputSpectrum.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace brume {

class RouteSpectrumFeed {
public:
    // A feed of min(channels, 2) channels at the route's rate; nothing for 0 channels or an analyser that
    // cannot be built. Disabled.
    static std::shared_ptr<RouteSpectrumFeed> make(std::uint32_t channels, double sampleRate);

    // The queue the input route writes into (real-time safe, its render thread).
    AudioCaptureRing& ring() noexcept { return *ring_; }

    // Enabling a disabled feed drops what was gathered before and forgets the last analysis, so zeros show
    // until 2048 new frames were analysed; disabling stops the gathering. Runs while the route meter's
    // queue waits.
    void setEnabled(bool enabled);
    bool isEnabled() const noexcept { return ring_->isEnabled(); }

    // Analyses everything pending and returns the bands, six zeros when the last analysis is older than
    // 250 ms or there was none. The route meter's queue; allocates nothing.
    OutputSpectrum::Levels levels() noexcept;

    std::uint32_t channels() const noexcept { return channels_; }
    const OutputSpectrum& spectrum() const noexcept { return *spectrum_; }

private:
    struct Private {};

public:
    RouteSpectrumFeed(Private, std::shared_ptr<AudioCaptureRing> ring, std::unique_ptr<OutputSpectrum> spectrum,
                      std::uint32_t channels);

private:
    std::shared_ptr<AudioCaptureRing> ring_;
    std::unique_ptr<OutputSpectrum> spectrum_;
    std::uint32_t channels_;
    std::vector<float> drainStorage_;
    // A buffer list of `channels` single-channel buffers, in words of 8 bytes for the pointers' alignment.
    std::vector<std::uint64_t> list_;
};

}  // namespace brume
