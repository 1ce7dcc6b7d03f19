// The monitor's render: check the list, apply the backlog rule, read, then copy or mix and pad.
#include <Routing/InputMonitorBuffer.hpp>

#include <BrumeCore/ChannelMixer.hpp>

#include <algorithm>
#include <span>
#include <stdexcept>

namespace brume {

namespace {

// Fills a device's buffers from the capture ring, on the audio thread. Each render first validates
// the whole buffer list, so a refused call writes nothing, and then drops the queue if it has
// grown too long. With equal channel counts the ring writes straight to the device; otherwise the
// frames go through playbackStorage_ and the channel mixer. Frames the ring could not supply
// become silence.
constexpr platform::hal::OSStatus parameterError = -50;

}  // namespace

InputMonitorBuffer::InputMonitorBuffer(std::uint32_t channels) : ring_(AudioCaptureRing::make(channels)) {
    // The ring refuses a width it cannot carry by returning null, which is turned into an
    // exception before anything is sized.
    if (!ring_) {
        throw std::invalid_argument("an input monitor has 1 to 32 channels");
    }
    channels_ = channels;
    // Sized once for the longest render allowed, so that render needs no allocation of its own.
    playbackStorage_.assign(std::size_t{channels} * AudioCaptureRing::framesPerBlock, 0.0F);
    sources_.assign(channels, nullptr);
}

platform::hal::OSStatus InputMonitorBuffer::render(platform::hal::AudioBufferList* buffers,
                                                   std::uint32_t frames) noexcept {
    if (buffers == nullptr || frames < 1 || frames > AudioCaptureRing::framesPerBlock) {
        return parameterError;
    }
    const std::uint32_t count = buffers->mNumberBuffers;
    if (count < 1 || count > SharedAudioLayout::maximumChannels) {
        return parameterError;
    }
    const std::size_t bytes = std::size_t{frames} * sizeof(float);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Each buffer is one plane of floats: 512 frames need at least 2048 bytes.
        if (buffers->mBuffers[i].mData == nullptr || buffers->mBuffers[i].mDataByteSize < bytes) {
            return parameterError;
        }
    }

    const std::uint32_t pending = ring_->ring().availableFrames();
    // Too long a queue means audible delay, so it is dropped whole. A short render compares it
    // with a fixed limit, a long one with twice its own length: if 1024 frames count as long, 2048
    // pending frames stay and 2049 are dropped. The read below then finds only what has arrived
    // since.
    if ((frames < longRenderFrames && pending > shortRenderBacklog) ||
        (frames >= longRenderFrames && pending > 2 * frames)) {
        ring_->drain();
    }
    if (count == channels_) {
        // Matching widths: the ring's planes go straight into the device's buffers.
        for (std::uint32_t j = 0; j < count; ++j) {
            dests_[j] = static_cast<float*>(buffers->mBuffers[j].mData);
        }
        const std::uint32_t got = ring_->isEnabled() ? ring_->ring().readPlanes(dests_.data(), frames) : 0;
        for (std::uint32_t j = 0; j < count; ++j) {
            // If 512 frames were asked for and 480 came, the last 32 are zeroed. A disabled ring
            // counts as 0 frames and gives full silence.
            std::fill(dests_[j] + got, dests_[j] + frames, 0.0F);
            buffers->mBuffers[j].mDataByteSize = static_cast<std::uint32_t>(bytes);
        }
        return 0;
    }
    const std::uint32_t got = ring_->isEnabled() ? ring_->ring().read(playbackStorage_.data(), frames) : 0;
    for (std::uint32_t j = 0; j < channels_; ++j) {
        // The planes lie as far apart as the frames asked for, not the block size or the frames
        // received: at 256 frames they begin at 0, 256 and 512.
        sources_[j] = playbackStorage_.data() + std::size_t{j} * frames;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        dests_[i] = static_cast<float*>(buffers->mBuffers[i].mData);
        buffers->mBuffers[i].mDataByteSize = static_cast<std::uint32_t>(bytes);
    }
    // Only the frames received are mixed; the storage behind them may hold samples from an earlier
    // render.
    ChannelMixer::mixPlanes(std::span<const float* const>(sources_.data(), channels_), channels_,
                            std::span<float* const>(dests_.data(), count), count, got);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::fill(dests_[i] + got, dests_[i] + frames, 0.0F);
    }
    return 0;
}

}  // namespace brume
