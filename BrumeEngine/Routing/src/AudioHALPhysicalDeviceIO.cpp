// AudioHALPhysicalDeviceIO: the open steps, their undoing, and the listeners.
#include <Routing/AudioHALPhysicalDeviceIO.hpp>

#include <Routing/PhysicalDeviceFormatDiscovery.hpp>
#include <Routing/PhysicalDeviceIOError.hpp>

#include <BrumeCore/ProcessingRates.hpp>

#include <AudioToolbox/AudioComponent.hpp>
#include <AudioToolbox/AudioUnit.hpp>
#include <HAL/AudioObject.hpp>

namespace brume {

namespace {

namespace hal = platform::hal;
namespace at = platform::audiotoolbox;
using hal::fourCC;

// Runs one HAL output unit for one direction of a physical device, and passes device,
// default-device and format changes to handlers on the notification queue. create installs the
// system listeners, which last as long as the object; open configures a unit and adds the device
// listeners, and close undoes both. start needs an open unit, while stop and close accept a closed
// object. The direction and UID are shared with the notices under noticeLock_; the unit, its
// context and the device ID are used without that lock.
constexpr hal::OSStatus parameterError = -50;
constexpr std::uint32_t maximumChannels = 32;
constexpr std::uint32_t maximumFramesPerSlice = 4096;
// Float, packed, non-interleaved.
constexpr std::uint32_t clientFormatFlags = 0x29;

namespace unitProperty {
constexpr at::AudioUnitPropertyID streamFormat = 8;
constexpr at::AudioUnitPropertyID maximumFramesPerSlice = 14;
constexpr at::AudioUnitPropertyID renderCallback = 23;
constexpr at::AudioUnitPropertyID currentDevice = 2000;
constexpr at::AudioUnitPropertyID channelMap = 2002;
constexpr at::AudioUnitPropertyID enableIO = 2003;
constexpr at::AudioUnitPropertyID inputCallback = 2005;
}  // namespace unitProperty

namespace unitScope {
constexpr at::AudioUnitScope global = 0;
constexpr at::AudioUnitScope input = 1;
constexpr at::AudioUnitScope output = 2;
}  // namespace unitScope

constexpr hal::AudioObjectPropertyAddress systemAddress(std::uint32_t selector) noexcept {
    return {selector, fourCC("glob"), 0};
}

constexpr std::uint32_t scopeOf(AudioDirection direction) noexcept {
    return direction == AudioDirection::output ? fourCC("outp") : fourCC("inpt");
}

// The size handed to the unit is that of T, so the argument's type must be exactly what the
// property expects: a flag goes in as std::uint32_t, and the two-entry channel map as an array of
// 8 bytes. A nonzero status becomes an exception, which in open unwinds through PendingUnit.
template <class T>
void setUnitProperty(at::AudioUnit unit, at::AudioUnitPropertyID id, at::AudioUnitScope scope, at::AudioUnitElement element,
                     const T& value) {
    const auto status = at::AudioUnitSetProperty(unit, id, scope, element, &value, sizeof value);
    if (status != 0) {
        throw PhysicalDeviceIOError::audioUnit(status);
    }
}

// Only planar float32 with 1 to 32 channels at a listed processing rate passes, which matches the
// fixed flags and sample size of the client format built in open.
bool isOpenableFormat(const AudioStreamFormat& format) {
    return !format.interleaved() && format.sampleRepresentation() == AudioSampleRepresentation::float32 &&
           format.channels() >= 1 && format.channels() <= maximumChannels && ProcessingRates::contains(format.sampleRate());
}

// Makes the instance and undoes it unless released: a failing open leaves no unit and no context behind.
class PendingUnit {
public:
    PendingUnit() = default;
    ~PendingUnit() {
        // The unit goes first, because its callback may hold a raw pointer to the context.
        if (unit != nullptr) {
            at::AudioComponentInstanceDispose(unit);
        }
        context.reset();
    }
    PendingUnit(const PendingUnit&) = delete;
    PendingUnit& operator=(const PendingUnit&) = delete;

    at::AudioUnit unit = nullptr;
    std::shared_ptr<RenderHandlerBox> context;
};

}  // namespace

AudioHALPhysicalDeviceIO::AudioHALPhysicalDeviceIO(Private, RenderHandler renderHandler, AudioDirection notificationDirection,
                                                   std::shared_ptr<platform::dispatch::Queue> notificationQueue,
                                                   DevicesHandler devicesHandler, DefaultDeviceHandler defaultDeviceHandler,
                                                   FormatHandler formatHandler)
    : renderHandler_(std::move(renderHandler)),
      notificationQueue_(std::move(notificationQueue)),
      devicesHandler_(std::move(devicesHandler)),
      defaultDeviceHandler_(std::move(defaultDeviceHandler)),
      formatHandler_(std::move(formatHandler)),
      notificationDirection_(notificationDirection) {}

std::shared_ptr<AudioHALPhysicalDeviceIO> AudioHALPhysicalDeviceIO::create(
    RenderHandler renderHandler, AudioDirection notificationDirection,
    std::shared_ptr<platform::dispatch::Queue> notificationQueue, DevicesHandler devicesHandler,
    DefaultDeviceHandler defaultDeviceHandler, FormatHandler formatHandler) {
    auto io = std::make_shared<AudioHALPhysicalDeviceIO>(Private{}, std::move(renderHandler), notificationDirection,
                                                         std::move(notificationQueue), std::move(devicesHandler),
                                                         std::move(defaultDeviceHandler), std::move(formatHandler));
    // Listeners are installed here and not in the constructor, since weak_from_this yields an
    // empty pointer until a shared_ptr owns the object.
    io->installSystemListeners();
    if (io->defaultDeviceHandler_) {
        // The current default device is delivered once without waiting for a change. It goes
        // through the queue, so the handler is not called from inside create.
        io->notificationQueue_->async([weak = io->weak_from_this()] { deliverDefaultDevice(weak); });
    }
    return io;
}

AudioHALPhysicalDeviceIO::~AudioHALPhysicalDeviceIO() {
    // Closing first removes the device listeners and disposes of the unit while the queue and the
    // handlers still exist; the system listeners follow.
    close();
    for (const auto& registration : systemListeners_) {
        hal::AudioObjectRemovePropertyListenerBlock(hal::systemObject, &registration.address, notificationQueue_,
                                                    registration.listener);
    }
}

void AudioHALPhysicalDeviceIO::addSystemListener(const hal::AudioObjectPropertyAddress& address,
                                                 const hal::AudioObjectPropertyListenerBlock& listener) {
    // A refused registration is not an error: that notice just never comes, and the destructor
    // removes only what was recorded here.
    if (hal::AudioObjectAddPropertyListenerBlock(hal::systemObject, &address, notificationQueue_, listener) == 0) {
        systemListeners_.push_back({address, listener});
    }
}

void AudioHALPhysicalDeviceIO::installSystemListeners() {
    // The blocks hold the object weakly: after it is gone no notice reaches a handler.
    const std::weak_ptr<AudioHALPhysicalDeviceIO> weak = weak_from_this();
    if (devicesHandler_) {
        addSystemListener(systemAddress(fourCC("dev#")),
                          hal::makeListenerBlock([weak](std::uint32_t, const hal::AudioObjectPropertyAddress*) {
                              const auto self = weak.lock();
                              if (!self) {
                                  return;
                              }
                              // The strong reference serves only to reach the queue. The work item
                              // takes its own from the weak pointer, so queued work does not keep
                              // the object alive.
                              self->notificationQueue_->async([weak] {
                                  if (const auto io = weak.lock()) {
                                      io->devicesHandler_(PhysicalDeviceFormatDiscovery::devices(io->notificationDirection_));
                                  }
                              });
                          }));
    }
    if (defaultDeviceHandler_) {
        const auto selector = notificationDirection_ == AudioDirection::output ? fourCC("dOut") : fourCC("dIn ");
        addSystemListener(systemAddress(selector),
                          hal::makeListenerBlock([weak](std::uint32_t, const hal::AudioObjectPropertyAddress*) {
                              const auto self = weak.lock();
                              if (!self) {
                                  return;
                              }
                              self->notificationQueue_->async([weak] { deliverDefaultDevice(weak); });
                          }));
    }
}

void AudioHALPhysicalDeviceIO::deliverDefaultDevice(const std::weak_ptr<AudioHALPhysicalDeviceIO>& weak) {
    const auto io = weak.lock();
    if (!io) {
        return;
    }
    // When there is no default device the handler is not called, so it is never told of the
    // absence.
    if (const auto device = PhysicalDeviceFormatDiscovery::defaultDevice(io->notificationDirection_)) {
        io->defaultDeviceHandler_(*device);
    }
}

void AudioHALPhysicalDeviceIO::installDeviceListeners(hal::AudioObjectID device, AudioDirection direction) {
    const std::weak_ptr<AudioHALPhysicalDeviceIO> weak = weak_from_this();
    // One block for both addresses: a notice naming both is one change.
    const auto block = hal::makeListenerBlock([weak](std::uint32_t, const hal::AudioObjectPropertyAddress*) {
        const auto self = weak.lock();
        if (!self) {
            return;
        }
        // The work item holds the object weakly too: released before it runs, nothing happens.
        self->notificationQueue_->async([weak] {
            if (const auto io = weak.lock()) {
                io->formatChanged();
            }
        });
    });
    // The nominal sample rate is watched at global scope, the stream configuration only on the
    // side that is open.
    for (const hal::AudioObjectPropertyAddress where :
         {hal::AudioObjectPropertyAddress{fourCC("nsrt"), fourCC("glob"), 0},
          hal::AudioObjectPropertyAddress{fourCC("slay"), scopeOf(direction), 0}}) {
        // Each address is recorded only if its registration succeeded, so one can work without the
        // other and close removes just those that exist.
        if (hal::AudioObjectAddPropertyListenerBlock(device, &where, notificationQueue_, block) == 0) {
            deviceListeners_.push_back({where, block});
        }
    }
    listenerInstalled_ = !deviceListeners_.empty();
}

void AudioHALPhysicalDeviceIO::formatChanged() {
    std::optional<AudioDirection> direction;
    std::string uid;
    {
        // Both values are copied in one locked step, so they belong to the same open. The lock is
        // released before discovery and the handler run, which lets the handler call direction()
        // or currentUID(), as these take the same lock.
        const std::lock_guard guard{noticeLock_};
        direction = direction_;
        uid = currentUID_;
    }
    // A notice that was queued before close and runs after it finds the direction and UID cleared
    // and ends here.
    if (!direction || uid.empty() || !formatHandler_) {
        return;
    }
    std::optional<AudioStreamFormat> format;
    try {
        format = PhysicalDeviceFormatDiscovery::discoverFormat(uid, *direction);
    } catch (const PhysicalDeviceIOError&) {
        // A device that can no longer be described is still reported: the handler gets the UID
        // with an empty format.
        format.reset();
    }
    formatHandler_(uid, format);
}

void AudioHALPhysicalDeviceIO::open(const std::string& uid, AudioDirection direction, const AudioStreamFormat& format) {
    // An open unit is never replaced silently; the caller has to close it before opening another
    // device or format.
    if (audioUnit_ != nullptr) {
        throw PhysicalDeviceIOError::alreadyOpen();
    }
    if (!isOpenableFormat(format)) {
        throw PhysicalDeviceIOError::unsupportedFormat();
    }
    const auto device = PhysicalDeviceFormatDiscovery::deviceID(uid);
    if (!device) {
        throw PhysicalDeviceIOError::deviceNotFound();
    }
    const at::AudioComponentDescription halOutput{fourCC("auou"), fourCC("ahal"), fourCC("appl"), 0, 0};
    const auto component = at::AudioComponentFindNext(nullptr, &halOutput);
    if (component == nullptr) {
        // A missing component gives no status of its own, so a parameter error stands in for one.
        throw PhysicalDeviceIOError::audioUnit(parameterError);
    }
    // From here until the unit is handed to the members, any throw disposes of it and leaves the
    // object closed, so open can be tried again.
    PendingUnit pending;
    if (const auto status = at::AudioComponentInstanceNew(component, &pending.unit); status != 0) {
        throw PhysicalDeviceIOError::audioUnit(status);
    }
    const auto unit = pending.unit;
    const bool isInput = direction == AudioDirection::input;

    // Exactly one side enabled: input on element 1 for an input I/O, output on element 0 for an output I/O.
    setUnitProperty(unit, unitProperty::enableIO, unitScope::output, 0, std::uint32_t{0});
    setUnitProperty(unit, unitProperty::enableIO, unitScope::input, 1, std::uint32_t{isInput ? 1u : 0u});
    // Output was switched off above for both directions; only an output I/O turns it on again.
    if (!isInput) {
        setUnitProperty(unit, unitProperty::enableIO, unitScope::output, 0, std::uint32_t{1});
    }
    setUnitProperty(unit, unitProperty::currentDevice, unitScope::global, 0, *device);
    // In a non-interleaved format the byte counts describe a single channel's buffer: one float32
    // frame is 4 bytes, whether the format has 2 channels or 32.
    const hal::AudioStreamBasicDescription clientFormat{format.sampleRate(), fourCC("lpcm"), clientFormatFlags, 4, 1, 4,
                                                        format.channels(), 32, 0};
    // The client format belongs on the side of the unit that faces this program: captured audio
    // leaves through the output scope of element 1, and rendered audio enters through the input
    // scope of element 0.
    setUnitProperty(unit, unitProperty::streamFormat, isInput ? unitScope::output : unitScope::input, isInput ? 1 : 0,
                    clientFormat);
    if (isInput) {
        // A microphone with one channel feeds both channels of a stereo format.
        const auto deviceChannels = PhysicalDeviceFormatDiscovery::channelCount(*device, AudioDirection::input);
        if (deviceChannels == 1 && format.channels() == 2) {
            // The index is the client channel and the value the device channel, so {0, 0} makes
            // both client channels read device channel 0.
            const std::int32_t map[2] = {0, 0};
            setUnitProperty(unit, unitProperty::channelMap, unitScope::output, 1, map);
        }
    }
    if (renderHandler_) {
        pending.context = std::make_shared<RenderHandlerBox>();
        pending.context->unit = unit;
        pending.context->direction = direction;
        pending.context->handler = renderHandler_;
        if (isInput) {
            // The capture buffers are allocated now at the format's width, before the unit can
            // start calling back.
            pending.context->captureStorage = std::make_shared<CaptureBufferStorage>(format.channels());
        }
        // The unit gets a raw pointer and no ownership. The context must therefore outlive it,
        // first in pending and then in renderContext_.
        const at::AURenderCallbackStruct callback{&RenderHandlerBox::callback, pending.context.get()};
        if (isInput) {
            setUnitProperty(unit, unitProperty::inputCallback, unitScope::global, 0, callback);
        } else {
            setUnitProperty(unit, unitProperty::renderCallback, unitScope::input, 0, callback);
        }
    }
    // The slice limit has to be set before initialization, when the unit prepares its resources
    // for it.
    setUnitProperty(unit, unitProperty::maximumFramesPerSlice, unitScope::global, 0, maximumFramesPerSlice);
    if (const auto status = at::AudioUnitInitialize(unit); status != 0) {
        throw PhysicalDeviceIOError::audioUnit(status);
    }

    // Taking the unit out of pending leaves null there, so its destructor no longer disposes of
    // what the members now own.
    audioUnit_ = std::exchange(pending.unit, nullptr);
    renderContext_ = std::move(pending.context);
    deviceID_ = *device;
    format_ = format;
    {
        const std::lock_guard guard{noticeLock_};
        direction_ = direction;
        currentUID_ = uid;
    }
    // The listeners come after the direction and UID are stored, because formatChanged ignores a
    // notice that finds them empty. Without a format handler there is nobody to tell, and none are
    // installed.
    if (formatHandler_) {
        installDeviceListeners(*device, direction);
    }
}

void AudioHALPhysicalDeviceIO::start() {
    if (audioUnit_ == nullptr) {
        throw PhysicalDeviceIOError::notOpen();
    }
    if (const auto status = at::AudioOutputUnitStart(audioUnit_); status != 0) {
        throw PhysicalDeviceIOError::audioUnit(status);
    }
}

// The unit stays open and configured, so start can follow without another open.
void AudioHALPhysicalDeviceIO::stop() {
    if (audioUnit_ != nullptr) {
        at::AudioOutputUnitStop(audioUnit_);
    }
}

// Can be called repeatedly or on a closed object. The order matters: output stops before the unit
// is uninitialized, and the device listeners are removed while deviceID_ still names the device
// they were added to.
void AudioHALPhysicalDeviceIO::close() {
    if (audioUnit_ != nullptr) {
        at::AudioOutputUnitStop(audioUnit_);
        at::AudioUnitUninitialize(audioUnit_);
        if (listenerInstalled_) {
            for (const auto& registration : deviceListeners_) {
                hal::AudioObjectRemovePropertyListenerBlock(deviceID_, &registration.address, notificationQueue_,
                                                            registration.listener);
            }
        }
        deviceListeners_.clear();
        listenerInstalled_ = false;
        at::AudioComponentInstanceDispose(audioUnit_);
    }
    // Only now: the unit that called back with it is gone.
    renderContext_.reset();
    audioUnit_ = nullptr;
    format_.reset();
    deviceID_ = hal::unknownObject;
    // Clearing both under the lock means a notice sees either the open device or none, not a
    // direction without its UID.
    const std::lock_guard guard{noticeLock_};
    direction_.reset();
    currentUID_.clear();
}

SharedOutputControlState AudioHALPhysicalDeviceIO::readOutputControls() {
    // An empty direction compares unequal to output, so a closed object and an input I/O both
    // report the controls as unavailable.
    if (direction() != AudioDirection::output || deviceID_ == hal::unknownObject) {
        return SharedOutputControlState::unavailable;
    }
    return PhysicalDeviceFormatDiscovery::readOutputControls(deviceID_);
}

bool AudioHALPhysicalDeviceIO::writeOutputControls(const SharedOutputControlState& state) {
    if (direction() != AudioDirection::output || deviceID_ == hal::unknownObject) {
        return false;
    }
    // Controls that are not settable are skipped and do not count as failures, so a state with
    // neither settable returns true without touching the device.
    bool written = true;
    if (state.volumeIsSettable()) {
        const float volume = state.volume();
        const hal::AudioObjectPropertyAddress where{fourCC("vmvc"), fourCC("outp"), 0};
        written = hal::AudioObjectSetPropertyData(deviceID_, &where, 0, nullptr, sizeof volume, &volume) == 0;
    }
    if (state.muteIsSettable()) {
        const std::uint32_t mute = state.isMuted() ? 1 : 0;
        const hal::AudioObjectPropertyAddress where{fourCC("mute"), fourCC("outp"), 0};
        // The mute write stands before written in the expression, so it is made even after a
        // failed volume write. If volume fails and mute succeeds, the mute takes effect and the
        // result is still false.
        written = hal::AudioObjectSetPropertyData(deviceID_, &where, 0, nullptr, sizeof mute, &mute) == 0 && written;
    }
    return written;
}

std::optional<AudioDirection> AudioHALPhysicalDeviceIO::direction() const {
    const std::lock_guard guard{noticeLock_};
    return direction_;
}

std::string AudioHALPhysicalDeviceIO::currentUID() const {
    // The string is copied under the lock, so the caller's value stays valid when close clears the
    // member.
    const std::lock_guard guard{noticeLock_};
    return currentUID_;
}

}  // namespace brume
