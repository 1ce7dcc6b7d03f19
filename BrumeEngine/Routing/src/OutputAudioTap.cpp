// Building the visualizer's tap, its format check, the private aggregate device over it and the I/O
// procedure that feeds the analyser; tearing them down in the opposite order.
#include <Routing/OutputAudioTap.hpp>

#include <Routing/PhysicalDeviceIOError.hpp>

#include <BrumeCore/BrumePrivateDeviceUIDs.hpp>
#include <BrumeCore/UUID.hpp>

#include <AudioServerPlugIn/Types.hpp>
#include <CoreFoundation/Array.hpp>
#include <CoreFoundation/Boolean.hpp>
#include <CoreFoundation/String.hpp>
#include <HAL/AggregateDevice.hpp>
#include <HAL/AudioObject.hpp>

namespace brume {

namespace hal = platform::hal;
namespace cf = platform::cf;

namespace {

// Captures what a device plays and feeds it to a spectrum analyser. The constructor works in
// dependent steps: the tap, its format, the analyser for that format, an aggregate device that
// contains the tap, and an I/O procedure on that device. Audio then flows from the HAL's I/O
// thread into the analyser, whose levels others read. The IDs held as members show how far
// construction came, and stop() releases what they name.
constexpr hal::AudioObjectPropertyAddress tapFormatAddress{hal::property::tapFormat, hal::scope::global,
                                                           hal::mainElement};

// 32-bit float linear PCM, as the analyser reads it.
bool isFloat32(const hal::AudioStreamBasicDescription& format) noexcept {
    namespace plugin = platform::audioserverplugin;
    return format.mFormatID == plugin::linearPCMFormat && (format.mFormatFlags & plugin::formatFlags::isFloat) != 0 &&
           format.mBitsPerChannel == 32;
}

cf::Retained<cf::DictionaryRef> aggregateDescription(const std::string& tapUUID) {
    namespace key = hal::aggregateDeviceKey;
    // A fresh UUID follows the prefix, so that two captures alive at once do not claim the same
    // device UID.
    const std::string uid = std::string(BrumePrivateDeviceUIDs::visualizerPrefix) + UUID().uuidString();
    // Create functions return a reference that the caller owns; adopt takes it over without adding
    // another, so each is released once.
    const auto name = cf::Retained<cf::StringRef>::adopt(cf::stringCreateWithUTF8(OutputAudioTap::aggregateDeviceName));
    const auto identifier = cf::Retained<cf::StringRef>::adopt(cf::stringCreateWithUTF8(uid));
    const auto tap = cf::Retained<cf::StringRef>::adopt(cf::stringCreateWithUTF8(tapUUID));
    // The tap list holds one dictionary per tap, not bare UIDs, hence the nesting: a key and UID
    // in a dictionary, the dictionary in an array.
    const auto entry = cf::Retained<cf::DictionaryRef>::adopt(cf::dictionaryCreate({{key::subTapUID, tap.get()}}));
    const auto taps = cf::Retained<cf::ArrayRef>::adopt(cf::arrayCreate({entry.get()}));
    return cf::Retained<cf::DictionaryRef>::adopt(cf::dictionaryCreate({{key::name, name.get()},
                                                                       {key::uid, identifier.get()},
                                                                       {key::isPrivate, cf::booleanTrue()},
                                                                       {key::tapAutoStart, cf::booleanTrue()},
                                                                       {key::tapList, taps.get()}}));
}

}  // namespace

hal::OSStatus OutputAudioTap::Calls::defaultGetPropertyData(hal::AudioObjectID object,
                                                            const hal::AudioObjectPropertyAddress* address,
                                                            std::uint32_t* ioDataSize, void* data) {
    // The zero and null are the qualifier, which the tap format does not need, so the replaceable
    // call can leave it out of its signature.
    return hal::AudioObjectGetPropertyData(object, address, 0, nullptr, ioDataSize, data);
}

OutputAudioTap::OutputAudioTap(const std::string& deviceUID) : OutputAudioTap(deviceUID, Calls{}) {}

// An exception thrown in here means that the destructor will not run, so each failure path after
// the tap exists calls stop() itself before it throws.
OutputAudioTap::OutputAudioTap(const std::string& deviceUID, const Calls& calls) {
    // The tapped audio keeps playing; the tap is ours alone.
    hal::TapDescription description{{}, deviceUID, 0};
    description.setName(std::string(tapName));
    description.setPrivate(true);
    description.setMuteBehavior(0);
    if (const auto status = calls.createProcessTap(&description, &tapID_); status != 0) {
        // Zero means that there is no tap; a value left behind by a failed call must not look like
        // one to stop().
        tapID_ = 0;
        throw PhysicalDeviceIOError::audioUnit(status);
    }

    hal::AudioStreamBasicDescription format{};
    std::uint32_t size = sizeof format;
    if (const auto status = calls.getPropertyData(tapID_, &tapFormatAddress, &size, &format); status != 0) {
        stop();
        throw PhysicalDeviceIOError::audioUnit(status);
    }
    // The HAL writes back how many bytes it filled in. A different size would leave parts of the
    // description unset, so it is refused along with formats other than 32-bit float.
    if (size != sizeof format || !isFloat32(format)) {
        stop();
        throw PhysicalDeviceIOError::unsupportedFormat();
    }
    try {
        // The analyser refuses zero channels or an unusable rate by throwing. The tap is released
        // first and the same exception goes on to the caller.
        spectrum_ = std::make_unique<OutputSpectrum>(format.mChannelsPerFrame, format.mSampleRate);
    } catch (...) {
        stop();
        throw;
    }

    // The tap description's UUID is what ties the aggregate device to the tap made above.
    const auto aggregate = aggregateDescription(description.uuidString());
    if (const auto status = calls.createAggregateDevice(aggregate.get(), &deviceID_); status != 0) {
        deviceID_ = 0;
        stop();
        throw PhysicalDeviceIOError::audioUnit(status);
    }
    // Runs on the tapped device's I/O thread; stop() returns only once it no longer runs, so the analyser
    // outlives every call.
    OutputSpectrum* const spectrum = spectrum_.get();
    const auto block = [spectrum](const hal::AudioTimeStamp*, const hal::AudioBufferList* input,
                                  const hal::AudioTimeStamp*, hal::AudioBufferList*, const hal::AudioTimeStamp*) {
        spectrum->process(input);
    };
    // The null queue makes the HAL call the block directly on its I/O thread. Creating the
    // procedure does not run it yet; that takes the start below.
    if (const auto status = calls.createIOProc(&ioProc_, deviceID_, nullptr, block); status != 0) {
        ioProc_ = nullptr;
        stop();
        throw PhysicalDeviceIOError::audioUnit(status);
    }
    if (const auto status = calls.start(deviceID_, ioProc_); status != 0) {
        stop();
        throw PhysicalDeviceIOError::audioUnit(status);
    }
}

OutputAudioTap::~OutputAudioTap() { stop(); }

// May be called repeatedly or on a half-built object: each handle is cleared once released and
// skipped when clear. OutputMeter stops the capture before dropping it, so the destructor's call
// then finds nothing to do. The analyser stays, and its levels can still be read afterwards.
void OutputAudioTap::stop() {
    if (ioProc_ != nullptr) {
        // The procedure has to stop before it is destroyed, and both calls need the device, which
        // therefore goes after it.
        hal::AudioDeviceStop(deviceID_, ioProc_);
        hal::AudioDeviceDestroyIOProcID(deviceID_, ioProc_);
        ioProc_ = nullptr;
    }
    if (deviceID_ != 0) {
        hal::AudioHardwareDestroyAggregateDevice(deviceID_);
        deviceID_ = 0;
    }
    if (tapID_ != 0) {
        hal::AudioHardwareDestroyProcessTap(tapID_);
        tapID_ = 0;
    }
}

}  // namespace brume
