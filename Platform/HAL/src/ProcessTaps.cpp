// Tap objects, aggregate devices and their streams, I/O procedures, and the registry that holds them.
#include "ProcessTaps.hpp"

#include <CoreFoundation/Array.hpp>
#include <CoreFoundation/Boolean.hpp>
#include <CoreFoundation/String.hpp>

#include <algorithm>
#include <cstring>
#include <optional>

namespace platform::hal::detail {

namespace {

// Packed 32-bit float with one frame per packet: two channels make a frame, and so a packet, of 4
// * 2 = 8 bytes. The values are positional: rate, format, flags, bytes per packet, frames per
// packet, bytes per frame, channels, bits per channel, reserved.
AudioStreamBasicDescription interleavedFloat(double rate, std::uint32_t channels) noexcept {
    using namespace audioserverplugin::formatFlags;
    return {rate, audioserverplugin::linearPCMFormat, isFloat | isPacked, 4 * channels, 1, 4 * channels, channels, 32, 0};
}

bool isGlobalMain(const AudioObjectPropertyAddress& address) noexcept {
    return address.mScope == scope::global && address.mElement == mainElement;
}

// The type is checked before the cast, so a number or an array where a string belongs gives
// nullopt instead of being read as a string.
std::optional<std::string> text(cf::TypeRef value) {
    if (cf::getTypeID(value) != cf::stringGetTypeID()) {
        return std::nullopt;
    }
    return cf::stringGetUTF8(static_cast<cf::StringRef>(value));
}

// The five keys of an aggregate's dictionary, read; none when it breaks a rule.
struct AggregateRequest {
    std::string name;
    std::string uid;
    bool autoStart = false;
    std::string tapUID;
};

// Strict reader: an unknown key, a value of the wrong type or a missing name, uid or tap list
// refuses the whole dictionary. The private and auto-start keys may be left out, and auto-start is
// then false.
std::optional<AggregateRequest> readRequest(cf::DictionaryRef dictionary) {
    namespace key = aggregateDeviceKey;
    AggregateRequest request;
    // Presence is tracked apart from the strings because an empty name is accepted and so cannot
    // stand for a missing key. An empty uid is refused at the end.
    bool named = false;
    bool identified = false;
    bool tapped = false;
    for (cf::Index i = 0; i < cf::dictionaryGetCount(dictionary); ++i) {
        const auto name = cf::stringGetUTF8(cf::dictionaryGetKeyAtIndex(dictionary, i));
        const auto value = cf::dictionaryGetValueAtIndex(dictionary, i);
        if (name == key::name || name == key::uid) {
            const auto given = text(value);
            if (!given) {
                return std::nullopt;
            }
            (name == key::name ? request.name : request.uid) = *given;
            (name == key::name ? named : identified) = true;
        } else if (name == key::isPrivate || name == key::tapAutoStart) {
            if (cf::getTypeID(value) != cf::booleanGetTypeID()) {
                return std::nullopt;
            }
            if (name == key::tapAutoStart) {
                request.autoStart = cf::booleanGetValue(static_cast<cf::BooleanRef>(value));
            }
        } else if (name == key::tapList) {
            // The order of the two tests matters: the count is read only once the value is known
            // to be an array. An aggregate stands over a single tap, so lists of zero or two
            // entries fail.
            if (cf::getTypeID(value) != cf::arrayGetTypeID() || cf::arrayGetCount(static_cast<cf::ArrayRef>(value)) != 1) {
                return std::nullopt;
            }
            const auto tap = cf::arrayGetValueAtIndex(static_cast<cf::ArrayRef>(value), 0);
            // The tap's own dictionary may hold one pair only, so further settings for a tap are
            // refused rather than silently dropped.
            if (cf::getTypeID(tap) != cf::dictionaryGetTypeID() ||
                cf::dictionaryGetCount(static_cast<cf::DictionaryRef>(tap)) != 1) {
                return std::nullopt;
            }
            const auto uid = text(cf::dictionaryGetValue(static_cast<cf::DictionaryRef>(tap), key::subTapUID));
            if (!uid) {
                return std::nullopt;
            }
            request.tapUID = *uid;
            tapped = true;
        } else {
            return std::nullopt;
        }
    }
    if (!named || !identified || !tapped || request.uid.empty()) {
        return std::nullopt;
    }
    return request;
}

}  // namespace

// --- the tap

ProcessTapObject::ProcessTapObject(AudioObjectID id, TapDescription description, std::shared_ptr<DeviceIO> io)
    : LocalObject(id), description_(std::move(description)), io_(std::move(io)) {}

std::optional<LocalValue> ProcessTapObject::value(const AudioObjectPropertyAddress& address) {
    if (!isGlobalMain(address)) {
        return std::nullopt;
    }
    switch (address.mSelector) {
    case property::baseClass:
        return LocalValue::word(objectClass::object);
    case property::objectClass:
        return LocalValue::word(objectClass::processTap);
    case property::name:
        return LocalValue::string(description_.name());
    case property::tapUID:
        return LocalValue::string(description_.uuidString());
    case property::tapFormat: {
        // Read from the device at each question, so the answer follows its current rate and width.
        // An aggregate made earlier keeps the channel count it was built with.
        const auto format = io_->format();
        return LocalValue::format(interleavedFloat(format.rate, format.outputChannels));
    }
    default:
        return std::nullopt;
    }
}

// --- I/O procedures

IOProc::IOProc(AudioDeviceIOBlock block)
    : block_(std::move(block)), interleaved_(std::size_t{maximumDeviceIOChannels} * maximumDeviceIOFrames, 0.0f) {}

// Starting a started procedure succeeds without joining again, so one stop() undoes any number of
// starts.
OSStatus IOProc::start(const std::shared_ptr<DeviceIO>& io, bool keepsClockRunning) {
    if (io_) {
        return status::noError;
    }
    // io_ is set only after the join has succeeded. A failed start leaves the procedure stopped,
    // so it can be tried again and stop() will not leave an I/O that was never joined.
    if (const auto joined = io->join(*this, DeviceIO::Role::tap, keepsClockRunning); joined != status::noError) {
        return joined;
    }
    io_ = io;
    return status::noError;
}

// Does nothing when the procedure is not started, which lets destroyProc() and stopAll() call it
// without asking first.
void IOProc::stop() {
    if (io_) {
        io_->leave(*this, DeviceIO::Role::tap);
        io_.reset();
    }
}

// Receives the mix as one plane per channel. `channels` and the cycle's frames must stay within
// maximumDeviceIOChannels and maximumDeviceIOFrames, since interleaved_ was sized for their
// product and is not checked or grown here.
void IOProc::deviceTap(const DeviceIOCycle& cycle, const float* const* mix, std::uint32_t channels) noexcept {
    const auto frames = cycle.frames;
    float* const out = interleaved_.data();
    for (std::uint32_t c = 0; c < channels; ++c) {
        const float* const plane = mix[c];
        for (std::uint32_t i = 0; i < frames; ++i) {
            // With two channels, frame 3 of channel 1 lands at 3 * 2 + 1 = 7. The index is widened
            // before the multiplication, so the product is computed in std::size_t.
            out[std::size_t{i} * channels + c] = plane[i];
        }
    }
    // Both lists are filled anew in each cycle, so changes the block made to them do not carry
    // over. The size is in bytes: 512 frames of two channels give 512 * 2 * 4 = 4096.
    input_.mNumberBuffers = 1;
    input_.mBuffers[0] = {channels, frames * channels * 4, out};
    output_.mNumberBuffers = 0;
    AudioTimeStamp inputTime{};
    inputTime.mSampleTime = cycle.sampleTime;
    inputTime.mHostTime = cycle.hostTime;
    inputTime.mRateScalar = 1;
    inputTime.mFlags = timeStampFlags::sampleTimeValid | timeStampFlags::hostTimeValid;
    AudioTimeStamp outputTime = inputTime;
    // Output is stamped one cycle after the input: a cycle of 512 frames at sample 1024 gives an
    // output sample time of 1536.
    outputTime.mSampleTime += frames;
    // The cycle's own time serves both as the current time and as the input time.
    block_(&inputTime, &input_, &inputTime, &output_, &outputTime);
}

// --- the aggregate

std::optional<LocalValue> AggregateStream::value(const AudioObjectPropertyAddress& address) {
    if (!isGlobalMain(address)) {
        return std::nullopt;
    }
    switch (address.mSelector) {
    case property::baseClass:
        return LocalValue::word(objectClass::object);
    case property::objectClass:
        return LocalValue::word(objectClass::stream);
    case property::owner:
        return LocalValue::word(device_);
    case property::streamDirection:
        // 1 is the direction value of an input stream: the aggregate only delivers audio.
        return LocalValue::word(1);
    // Virtual and physical format are the same because the procedures hand over the mix as float
    // samples without converting them.
    case property::virtualFormat:
    case property::physicalFormat:
        return LocalValue::format(interleavedFloat(io_->format().rate, channels_));
    default:
        return std::nullopt;
    }
}

// Members are initialized in the order of their declaration: channels_ and io_ are read from `tap`
// before it is moved into tap_, and stream_ comes last because it uses both. Declaring tap_
// earlier would make the other two read a moved-from pointer.
AggregateDevice::AggregateDevice(AudioObjectID id, AudioObjectID stream, std::string uid, std::string name,
                                 bool autoStart, std::shared_ptr<ProcessTapObject> tap)
    : LocalObject(id),
      uid_(std::move(uid)),
      name_(std::move(name)),
      autoStart_(autoStart),
      channels_(tap->io()->format().outputChannels),
      io_(tap->io()),
      tap_(std::move(tap)),
      stream_(std::make_shared<AggregateStream>(stream, id, io_, channels_)) {}

std::optional<LocalValue> AggregateDevice::value(const AudioObjectPropertyAddress& address) {
    if (address.mElement != mainElement) {
        return std::nullopt;
    }
    const bool isInput = address.mScope == scope::input;
    const bool isOutput = address.mScope == scope::output;
    switch (address.mSelector) {
    case property::streams:
        // The output scope gets an empty list rather than no answer, so a caller learns that there
        // are no output streams. The global scope lists the same single stream as the input scope.
        if (isOutput) {
            return LocalValue::ids({});
        }
        return isInput || address.mScope == scope::global ? std::optional{LocalValue::ids({stream_->id()})} : std::nullopt;
    case property::streamConfiguration:
        // One entry per stream, holding its channel count: a two-channel tap gives {2} for input
        // and {} for output. Unlike the stream list, this has no answer in the global scope.
        if (!isInput && !isOutput) {
            return std::nullopt;
        }
        return LocalValue::bufferList(isInput ? std::vector<std::uint32_t>{channels_} : std::vector<std::uint32_t>{});
    default:
        break;
    }
    if (address.mScope != scope::global) {
        return std::nullopt;
    }
    // Taken from io_, which the aggregate holds apart from tap_, so these properties still have
    // answers after loseTap().
    const auto rate = io_->format().rate;
    switch (address.mSelector) {
    case property::baseClass:
        return LocalValue::word(objectClass::device);
    case property::objectClass:
        return LocalValue::word(objectClass::aggregateDevice);
    case property::deviceUID:
        return LocalValue::string(uid_);
    case property::name:
        return LocalValue::string(name_);
    case property::manufacturer:
        return LocalValue::string("Platform");
    case property::nominalSampleRate:
        return LocalValue::float64(rate);
    case property::availableNominalSampleRates:
        // A range with equal ends, for example 48000 to 48000: the one rate offered is the one the
        // tapped device reports now.
        return LocalValue::ranges({{rate, rate}});
    default:
        return std::nullopt;
    }
}

// The empty tap_ is the mark that start() checks. The procedures stay in the list, so their ids
// remain valid for stop() and destroyProc().
void AggregateDevice::loseTap() {
    stopAll();
    tap_.reset();
}

// The id handed out is the address of the IOProc itself. Each is held by a unique_ptr, so the
// address stays the same when the vector grows, until destroyProc() frees it.
AudioDeviceIOProcID AggregateDevice::addProc(AudioDeviceIOBlock block) {
    procs_.push_back(std::make_unique<IOProc>(std::move(block)));
    return procs_.back().get();
}

// Compares addresses without dereferencing `proc`, so an id that belongs to another aggregate is
// simply not found. The registry asks this before it uses an id.
bool AggregateDevice::owns(AudioDeviceIOProcID proc) const {
    return std::any_of(procs_.begin(), procs_.end(), [proc](const auto& p) { return p.get() == proc; });
}

OSStatus AggregateDevice::start(AudioDeviceIOProcID proc) {
    if (!tap_) {
        return status::illegalOperation;
    }
    return proc->start(io_, autoStart_);
}

void AggregateDevice::stop(AudioDeviceIOProcID proc) { proc->stop(); }

void AggregateDevice::destroyProc(AudioDeviceIOProcID proc) {
    // The procedure must leave the device's I/O before it is freed; otherwise the I/O would be
    // left with a participant that no longer exists.
    proc->stop();
    std::erase_if(procs_, [proc](const auto& p) { return p.get() == proc; });
}

void AggregateDevice::stopAll() {
    for (const auto& proc : procs_) {
        proc->stop();
    }
}

// --- the registry

ProcessTaps& ProcessTaps::shared() {
    // Never destroyed: like the server, it may be reached while the process exits.
    static auto* taps = new ProcessTaps;
    return *taps;
}

// Applies to later createTap() calls only; existing taps and the other operations are unaffected.
// Setting noError lifts it, as does reset().
void ProcessTaps::setRefusal(OSStatus refusal) {
    const std::lock_guard guard{lock_};
    refusal_ = refusal;
}

OSStatus ProcessTaps::createTap(const TapDescription& description, AudioObjectID& out) {
    const std::lock_guard guard{lock_};
    if (refusal_ != status::noError) {
        return refusal_;
    }
    // Only stream 0 with mute behavior 0 is taken. Other requests are refused rather than met with
    // a tap that ignores the setting.
    if (description.stream() != 0 || description.muteBehavior() != 0) {
        return status::illegalOperation;
    }
    const auto uuid = description.uuidString();
    // createAggregate() finds its tap by this string, so no two taps may share it.
    if (std::any_of(taps_.begin(), taps_.end(),
                    [&](const auto& tap) { return tap.second->description().uuidString() == uuid; })) {
        return status::illegalOperation;
    }
    auto& server = Server::shared();
    std::shared_ptr<DeviceIO> io;
    for (const auto& device : server.devices()) {
        if (device->uid() == description.deviceUID()) {
            io = DeviceIO::of(device->deviceID());
        }
    }
    // Refused when no device has the uid, when the device is gone, or when it has no output
    // channels, as a tap would then have nothing to carry.
    if (!io || !io->isPresent() || io->format().outputChannels == 0) {
        return status::illegalOperation;
    }
    auto tap = std::make_shared<ProcessTapObject>(server.allocateID(), description, std::move(io));
    // The id is stored first because `tap` is moved into the map below, while the server receives
    // its own shared reference.
    out = tap->id();
    server.addObject(tap);
    taps_.emplace(out, std::move(tap));
    return status::noError;
}

OSStatus ProcessTaps::destroyTap(AudioObjectID id) {
    const std::lock_guard guard{lock_};
    const auto found = taps_.find(id);
    if (found == taps_.end()) {
        return status::badObject;
    }
    // Each aggregate over this tap stops its procedures and lets go of the tap before the entry is
    // erased. The aggregates themselves stay published until destroyAggregate() or reset().
    for (const auto& [device, aggregate] : aggregates_) {
        if (aggregate->tap() == found->second) {
            aggregate->loseTap();
        }
    }
    taps_.erase(found);
    Server::shared().removeObject(id);
    return status::noError;
}

OSStatus ProcessTaps::createAggregate(cf::DictionaryRef description, AudioObjectID& out) {
    if (cf::getTypeID(description) != cf::dictionaryGetTypeID()) {
        return status::illegalOperation;
    }
    // Parsing needs only the caller's dictionary, so it is done before the lock is taken, and a
    // malformed request fails without waiting for it.
    const auto request = readRequest(description);
    if (!request) {
        return status::illegalOperation;
    }
    const std::lock_guard guard{lock_};
    // The map is keyed by object id while the request names the tap by its uuid, hence the linear
    // search.
    const auto tap = std::find_if(taps_.begin(), taps_.end(), [&](const auto& entry) {
        return entry.second->description().uuidString() == request->tapUID;
    });
    if (tap == taps_.end()) {
        return status::illegalOperation;
    }
    auto& server = Server::shared();
    // The uid must be new among all the devices the server lists, not only among the aggregates.
    for (const auto& device : server.devices()) {
        if (device->uid() == request->uid) {
            return status::illegalOperation;
        }
    }
    const auto id = server.allocateID();
    auto aggregate = std::make_shared<AggregateDevice>(id, server.allocateID(), request->uid, request->name,
                                                       request->autoStart, tap->second);
    // Device and stream are registered and the map is filled before the device is published, so
    // its id and its stream's id already resolve when it appears in the device list.
    server.addObject(aggregate);
    server.addObject(aggregate->stream());
    aggregates_.emplace(id, aggregate);
    server.publishDevice(aggregate);
    out = id;
    return status::noError;
}

// The caller must already hold lock_, which a thread cannot lock twice. `out` is written only on
// success.
OSStatus ProcessTaps::aggregateLocked(AudioObjectID device, std::shared_ptr<AggregateDevice>& out) const {
    const auto found = aggregates_.find(device);
    if (found != aggregates_.end()) {
        out = found->second;
        return status::noError;
    }
    // A device, but not one of ours.
    return Server::shared().object(device) ? status::illegalOperation : status::badObject;
}

OSStatus ProcessTaps::destroyAggregate(AudioObjectID device) {
    const std::lock_guard guard{lock_};
    const auto found = aggregates_.find(device);
    if (found == aggregates_.end()) {
        return status::badObject;
    }
    // A copy of the shared pointer, not a reference into the map: the aggregate must outlive the
    // erasure because its stream's id is still needed below.
    const auto aggregate = found->second;
    aggregate->stopAll();
    aggregates_.erase(found);
    auto& server = Server::shared();
    // Creation in reverse: the device leaves the list before its objects go, so it is not listed
    // without them.
    server.withdrawDevice(device);
    server.removeObject(aggregate->stream()->id());
    server.removeObject(device);
    return status::noError;
}

OSStatus ProcessTaps::createProc(AudioObjectID device, AudioDeviceIOBlock block, AudioDeviceIOProcID& out) {
    const std::lock_guard guard{lock_};
    std::shared_ptr<AggregateDevice> aggregate;
    if (const auto found = aggregateLocked(device, aggregate); found != status::noError) {
        return found;
    }
    // The new procedure is idle until start(), and its id is valid only together with this device.
    out = aggregate->addProc(std::move(block));
    return status::noError;
}

OSStatus ProcessTaps::destroyProc(AudioObjectID device, AudioDeviceIOProcID proc) {
    const std::lock_guard guard{lock_};
    std::shared_ptr<AggregateDevice> aggregate;
    if (const auto found = aggregateLocked(device, aggregate); found != status::noError) {
        return found;
    }
    // `proc` is a raw pointer from the caller, so it is looked up in this aggregate before
    // anything is called on it. start() and stop() do the same.
    if (!aggregate->owns(proc)) {
        return status::illegalOperation;
    }
    aggregate->destroyProc(proc);
    return status::noError;
}

OSStatus ProcessTaps::start(AudioObjectID device, AudioDeviceIOProcID proc) {
    const std::lock_guard guard{lock_};
    std::shared_ptr<AggregateDevice> aggregate;
    if (const auto found = aggregateLocked(device, aggregate); found != status::noError) {
        return found;
    }
    if (!aggregate->owns(proc)) {
        return status::illegalOperation;
    }
    // The status is that of joining the device's I/O, or illegalOperation once the tap is gone.
    return aggregate->start(proc);
}

OSStatus ProcessTaps::stop(AudioObjectID device, AudioDeviceIOProcID proc) {
    const std::lock_guard guard{lock_};
    std::shared_ptr<AggregateDevice> aggregate;
    if (const auto found = aggregateLocked(device, aggregate); found != status::noError) {
        return found;
    }
    if (!aggregate->owns(proc)) {
        return status::illegalOperation;
    }
    // Stopping a procedure that is not running also ends in noError.
    aggregate->stop(proc);
    return status::noError;
}

void ProcessTaps::reset() {
    // Declared outside the locked block so that the old taps and aggregates are released after the
    // lock has been given up.
    std::map<AudioObjectID, std::shared_ptr<ProcessTapObject>> taps;
    std::map<AudioObjectID, std::shared_ptr<AggregateDevice>> aggregates;
    {
        const std::lock_guard guard{lock_};
        for (const auto& [device, aggregate] : aggregates_) {
            // Stopping and emptying the maps share one hold of the lock, so no start() can slip in
            // between and leave a procedure running in a forgotten aggregate.
            aggregate->stopAll();
        }
        taps.swap(taps_);
        aggregates.swap(aggregates_);
        refusal_ = status::noError;
    }
}

}  // namespace platform::hal::detail
