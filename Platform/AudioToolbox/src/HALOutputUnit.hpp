// The built-in HAL output unit ('auou', 'ahal', 'appl') (internal): one simulated physical device, one
// direction. Element 0 is the output side, element 1 the input side; the client format is set on the
// engine's side of each (input scope 0, output scope 1).
//
// Output: every device cycle pulls the render callback for client frames, in slices of at most the maximum
// frames per slice, into unit-owned non-interleaved buffers poisoned beforehand; a non-zero status counts
// as silence. Client channel i is added to device channel i. A client rate other than the device's goes
// through a sample-rate converter (libsamplerate's callback interface, linear), made at Initialize.
// Input: every device cycle calls the input callback per slice; inside it, and only there,
// AudioUnitRender(bus 1) copies the captured block through the channel map.
//
// Threads: configuration, Initialize, Start and Stop on the caller's thread, one at a time; the callbacks
// on the device's I/O thread, which touches only what Initialize made. Start and Stop go through the
// device's join and leave, so they are ordered with the cycles; Stop returns once no callback runs.
#pragma once

#include <AudioToolbox/Component.hpp>

#include <HAL/DeviceIO.hpp>

#include <array>
#include <memory>
#include <optional>
#include <vector>

struct SRC_STATE_tag;

namespace platform::audiotoolbox::detail {

// What client buffers hold before each render callback. Any thread; read on the I/O thread.
void setRenderPoison(float value) noexcept;

ComponentRecord halOutputUnitRecord();

class HALOutputUnit final : public UnitBase, private hal::DeviceIOParticipant {
public:
    HALOutputUnit();
    ~HALOutputUnit() override;
    HALOutputUnit(const HALOutputUnit&) = delete;
    HALOutputUnit& operator=(const HALOutputUnit&) = delete;

    OSStatus getPropertyInfo(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                             std::uint32_t& size, bool& writable) override;
    OSStatus getProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, void* data,
                         std::uint32_t& size) override;
    OSStatus setProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, const void* data,
                         std::uint32_t size) override;
    OSStatus initialize() override;
    OSStatus uninitialize() override;
    OSStatus render(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* timeStamp, std::uint32_t bus,
                    std::uint32_t frames, AudioBufferList* data) noexcept override;
    OSStatus start() override;
    OSStatus stop() override;

private:
    enum Side : std::size_t { outputSide = 0, inputSide = 1 };

    void deviceInput(const hal::DeviceIOCycle& cycle, const float* const* planes, std::uint32_t channels) noexcept override;
    void deviceOutput(const hal::DeviceIOCycle& cycle, float* const* mix, std::uint32_t channels) noexcept override;

    AudioStreamBasicDescription clientFormat(Side side) const;
    AudioStreamBasicDescription deviceFormat(Side side) const;
    std::vector<std::int32_t> currentChannelMap() const;
    hal::DeviceIO::Role role() const noexcept;
    float* clientPlane(std::uint32_t channel) noexcept;
    // Pulls `frames` client frames; afterwards sources_ points at what the callback gave (null: silence).
    void pull(std::uint32_t frames) noexcept;
    static long supply(void* unit, float** data);

    // Configuration.
    std::array<bool, 2> enabled_{true, false};
    hal::AudioObjectID device_ = 0;
    std::array<std::optional<AudioStreamBasicDescription>, 2> clientFormats_;
    std::vector<std::int32_t> channelMap_;
    AURenderCallbackStruct renderCallback_{};
    AURenderCallbackStruct inputCallback_{};
    std::uint32_t maximumFrames_ = 4096;
    bool initialized_ = false;
    bool started_ = false;

    // Made at Initialize, read by the I/O thread.
    std::shared_ptr<hal::DeviceIO> io_;
    Side side_ = outputSide;
    std::uint32_t clientChannels_ = 0;
    double clientRate_ = 0;
    std::vector<float> clientStorage_;
    std::vector<std::uint8_t> listStorage_;
    AudioBufferList* list_ = nullptr;
    std::array<std::int32_t, hal::maximumDeviceIOChannels> map_{};
    SRC_STATE_tag* converter_ = nullptr;
    std::vector<float> converterInput_;
    std::vector<float> converterOutput_;

    // The I/O thread's.
    std::array<const float*, hal::maximumDeviceIOChannels> sources_{};
    const hal::DeviceIOCycle* cycle_ = nullptr;
    double clientSampleTime_ = 0;
    long double clientDue_ = 0;
    std::uint64_t clientPulled_ = 0;
    const float* const* inputPlanes_ = nullptr;
    std::uint32_t inputWidth_ = 0;
    std::uint32_t inputOffset_ = 0;
    std::uint32_t inputFrames_ = 0;
};

}  // namespace platform::audiotoolbox::detail
