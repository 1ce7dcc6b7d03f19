// The base of the stand-in's effect units. It checks the contract a host must keep, so that a host's
// mistakes come back as statuses (or as plainly wrong audio) instead of going unnoticed:
//   - stream formats (8; input and output scope, element 0) are settable only while uninitialised, only as
//     32-bit float linear PCM, packed and non-interleaved, and only at a channel count the unit declares;
//     Initialize needs the same rate and width on both sides;
//   - maximum frames per slice (14) is settable only while uninitialised; until set it is 1156, so a host
//     that forgets to raise it meets tooManyFramesToProcess with a longer block;
//   - latency (12, seconds) is the unit's answer for the format and parameters it holds now;
//   - render (bus 0) needs Initialize, 1 to the maximum frames, a render callback, and one buffer per
//     channel. It pulls its input through the callback into a buffer list made at Initialize (the callback
//     may point those buffers at memory of its own, which is then read in place), writes into the caller's
//     mData (where an mData is null, into a plane of its own that the caller's buffer is then pointed at),
//     and never allocates, locks or waits;
//   - ClassInfo (0; also settable as 50) is a dictionary {type, subtype, manufacturer, version, name,
//     parameters: {decimal id: value}} with the keys in that order, so equal states give equal bytes; setting
//     one checks it whole and then restores its parameters;
//   - parameters live on the global scope, element 0, within their declared ranges;
//   - Uninitialize on a unit never initialised does no harm.
//
// Threads: everything but render on one non-real-time thread at a time (the registry's promise); render
// on the rendering thread. Parameters are atomics, so they may change while a render runs; the formats,
// the render callback and the maximum frames must not.
#pragma once

#include <AudioToolbox/Component.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::audiotoolbox {

struct ParameterInfo {
    AudioUnitParameterID id;
    std::string name;
    float minimum;
    float maximum;
    float defaultValue;
};

// What an effect unit declares about itself.
struct EffectTraits {
    // Type, subtype and manufacturer, as its ClassInfo names them.
    AudioComponentDescription component{};
    std::uint32_t version = 0x10000;
    std::string name;
    // The channel counts its formats may have; empty: 1 to 32.
    std::vector<std::uint32_t> channelCounts;
    std::vector<ParameterInfo> parameters;
};

class EffectUnit : public UnitBase {
public:
    static constexpr std::uint32_t defaultMaximumFrames = 1156;
    static constexpr std::uint32_t largestMaximumFrames = 16384;
    static constexpr std::uint32_t largestChannelCount = 32;

    explicit EffectUnit(EffectTraits traits);
    ~EffectUnit() override;
    EffectUnit(const EffectUnit&) = delete;
    EffectUnit& operator=(const EffectUnit&) = delete;

    OSStatus getPropertyInfo(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                             std::uint32_t& size, bool& writable) override;
    OSStatus getProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, void* data,
                         std::uint32_t& size) override;
    OSStatus setProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, const void* data,
                         std::uint32_t size) override;
    OSStatus getParameter(AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement element,
                          AudioUnitParameterValue& value) override;
    OSStatus setParameter(AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement element,
                          AudioUnitParameterValue value, std::uint32_t bufferOffset) override;
    OSStatus initialize() override;
    OSStatus uninitialize() override;
    OSStatus render(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* timeStamp, std::uint32_t bus,
                    std::uint32_t frames, AudioBufferList* data) noexcept override;

    const EffectTraits& traits() const noexcept { return traits_; }
    bool isInitialized() const noexcept { return initialized_; }

protected:
    // One block as process() sees it. `output` may be the same memory as `input`.
    struct Block {
        const float* const* input;
        float* const* output;
        std::uint32_t channels;
        std::uint32_t frames;
        const AudioTimeStamp* timeStamp;
        const AudioUnitRenderActionFlags* actionFlags;
    };

    // Initialize, once the formats have been checked: makes what render needs (it may allocate).
    virtual OSStatus prepare(double sampleRate, std::uint32_t channels, std::uint32_t maximumFrames);
    // Uninitialize: lets it go.
    virtual void unprepare() noexcept {}
    // Real-time: the effect itself.
    virtual void process(const Block& block) noexcept = 0;
    // Property 12 for the format and parameters held now; 0 unless the effect says otherwise.
    virtual OSStatus latency(double& seconds) const;

    // The value of the parameter at `index` in the traits' list. Any thread, real-time safe.
    float parameterValue(std::size_t index) const noexcept;
    // The input side's format as it stands (set, or the default).
    double sampleRate() const noexcept { return formats_[0].mSampleRate; }
    std::uint32_t channels() const noexcept { return formats_[0].mChannelsPerFrame; }
    // For fixtures that misbehave: the render callback is asked for frames + offset. Before Initialize.
    void setPullFrameOffset(std::int32_t offset) noexcept { pullFrameOffset_ = offset; }

private:
    OSStatus checkPlace(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element) const;
    bool declares(std::uint32_t channels) const noexcept;
    OSStatus restore(const void* data, std::uint32_t size);
    void release() noexcept;

    EffectTraits traits_;
    std::unique_ptr<std::atomic<float>[]> parameters_;
    // Input side [0] and output side [1].
    AudioStreamBasicDescription formats_[2]{};
    std::uint32_t maximumFrames_ = defaultMaximumFrames;
    AURenderCallbackStruct callback_{};
    std::int32_t pullFrameOffset_ = 0;
    bool initialized_ = false;

    // Made at Initialize.
    std::uint32_t renderChannels_ = 0;
    std::vector<float> inputStorage_;
    std::vector<float> outputStorage_;
    std::size_t inputStride_ = 0;
    std::vector<std::uint8_t> pullListStorage_;
    AudioBufferList* pullList_ = nullptr;
    std::vector<const float*> inputs_;
    std::vector<float*> outputs_;
};

}  // namespace platform::audiotoolbox
