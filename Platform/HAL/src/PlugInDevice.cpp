// Plug-in devices: the derived stream configuration, the snapshot and its differences, configuration
// changes with I/O paused.
#include "PlugInDevice.hpp"

#include <CoreFoundation/String.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

namespace platform::hal::detail {

namespace {

// Serves a plug-in device's properties by asking the driver live, and adds two kinds the driver
// may lack: a stream configuration built from the stream formats, and main volume or mute passed
// on to a matching control. Beside that path it keeps a snapshot of rate, object lists and
// formats. A refresh or configuration change reads a new snapshot, registers the listed objects,
// sets up I/O from it and sends notices for what differs. During a configuration change this
// thread-local pointer exposes the notices being gathered, so they go out after I/O has resumed.
thread_local Notices* collecting = nullptr;

// The order matters: snapshot lists use these indexes directly, while the two layouts skip global,
// so layout 0 is input (index 1) and layout 1 is output (index 2).
constexpr AudioObjectPropertyScope snapshotScopes[] = {scope::global, scope::input, scope::output};

// At most this many ids are read from any list the driver answers.
constexpr std::uint32_t maximumListedIDs = 4096;

// The driver reference is a pointer to a pointer to the function table, so either level may be
// null. Callers check both the result and the entry they need before calling.
const audioserverplugin::AudioServerPlugInDriverInterface* table(AudioServerPlugInDriverRef driver) noexcept {
    return driver == nullptr ? nullptr : *driver;
}

// Reads without a qualifier, under this process's own pid. On return `written` never exceeds
// `size`, whatever the driver reported, so callers can use it as a length within their buffer.
OSStatus readBytes(AudioServerPlugInDriverRef driver, AudioObjectID object, const AudioObjectPropertyAddress& address,
                   void* data, std::uint32_t size, std::uint32_t& written) {
    const auto* t = table(driver);
    if (t == nullptr || t->GetPropertyData == nullptr) {
        return status::unsupportedOperation;
    }
    // The entry stays 0 unless a call is made; the capacity is set first so that a driver which
    // leaves the count alone is taken to have filled the buffer.
    written = size;
    const auto result = t->GetPropertyData(driver, object, getpid(), &address, 0, nullptr, size, &written, data);
    written = std::min(written, size);
    return result;
}

// Asks for the size, then reads the list. An empty optional means the driver failed, with the
// reason in `status`; an empty vector means it answered with no ids. Callers rely on telling the
// two apart.
std::optional<std::vector<AudioObjectID>> readList(AudioServerPlugInDriverRef driver, AudioObjectID object,
                                                   const AudioObjectPropertyAddress& address, OSStatus& status) {
    const auto* t = table(driver);
    if (t == nullptr || t->GetPropertyDataSize == nullptr) {
        status = status::unsupportedOperation;
        return std::nullopt;
    }
    std::uint32_t size = 0;
    status = t->GetPropertyDataSize(driver, object, getpid(), &address, 0, nullptr, &size);
    if (status != status::noError) {
        return std::nullopt;
    }
    // Rounds down to whole ids and caps the allocation: a reported size of 10 bytes gives room for
    // 2 ids, and anything above 16384 bytes gives 4096.
    std::vector<AudioObjectID> ids(std::min(size / std::uint32_t{sizeof(AudioObjectID)}, maximumListedIDs));
    std::uint32_t written = 0;
    status = readBytes(driver, object, address, ids.empty() ? nullptr : ids.data(),
                       static_cast<std::uint32_t>(ids.size() * sizeof(AudioObjectID)), written);
    if (status != status::noError) {
        return std::nullopt;
    }
    // The list may have shrunk between the two calls, so only ids really written are kept; 6 bytes
    // written leave 1 id. Without this the rest would show up as zero ids.
    ids.resize(written / sizeof(AudioObjectID));
    return ids;
}

// Reads one fixed-size value and accepts it only when every byte was written. A short answer
// becomes badPropertySize, so a half-filled format or rate is not taken for a real one.
template <class T>
std::optional<T> readValue(AudioServerPlugInDriverRef driver, AudioObjectID object,
                           const AudioObjectPropertyAddress& address, OSStatus& status) {
    T value{};
    std::uint32_t written = 0;
    status = readBytes(driver, object, address, &value, sizeof value, written);
    if (status != status::noError) {
        return std::nullopt;
    }
    if (written != sizeof value) {
        status = status::badPropertySize;
        return std::nullopt;
    }
    return value;
}

// For callers that treat every failure alike as "no value" and have no status to pass on.
template <class T>
std::optional<T> readValue(AudioServerPlugInDriverRef driver, AudioObjectID object,
                           const AudioObjectPropertyAddress& address) {
    OSStatus ignored = status::noError;
    return readValue<T>(driver, object, address, ignored);
}

// Keeps the addresses of an object unique and in order of first arrival. The search is linear,
// which suits the short lists gathered here.
void addOnce(Notices& notices, AudioObjectID object, const AudioObjectPropertyAddress& address) {
    auto& list = notices[object];
    if (std::find(list.begin(), list.end(), address) == list.end()) {
        list.push_back(address);
    }
}

// The device's main volume and mute of a scope ('vmvc', 'mute'), which the audio server itself serves
// over the device's volume or mute control of that scope's main element when the driver has no such property.
struct ControlAlias {
    // The class a control must report to stand in for the device property, and the selector under
    // which that control holds the value.
    AudioClassID controlClass;
    AudioObjectPropertySelector value;
};

// Decides from the address alone, without calling the driver, so other properties skip the control
// search. Global scope is refused because a control is matched by its input or output direction.
std::optional<ControlAlias> controlAlias(const AudioObjectPropertyAddress& address) noexcept {
    if ((address.mScope != scope::output && address.mScope != scope::input) || address.mElement != mainElement) {
        return std::nullopt;
    }
    if (address.mSelector == property::volumeScalar) {
        return ControlAlias{fourCC("vlme"), fourCC("lcsv")};
    }
    if (address.mSelector == property::mute) {
        return ControlAlias{fourCC("mute"), fourCC("bcvl")};
    }
    return std::nullopt;
}

// Two missing formats are equal, and a missing one differs from any present one. Present formats
// are compared byte for byte, so a change in any field counts.
bool sameFormat(const std::optional<AudioStreamBasicDescription>& a,
                const std::optional<AudioStreamBasicDescription>& b) {
    return a.has_value() == b.has_value() && (!a || std::memcmp(&*a, &*b, sizeof *a) == 0);
}

}  // namespace

// Null except while this same thread is inside the driver's configuration change call; the target
// is a local of that call and must not be kept.
Notices* PlugInDevice::activeCollector() noexcept { return collecting; }

// The base class gets a copy of `plugIn`, not a moved pointer, because the I/O member is built
// after it and still takes the driver from the parameter.
PlugInDevice::PlugInDevice(AudioObjectID serverID, std::shared_ptr<PlugIn> plugIn, AudioObjectID plugInID)
    : PlugInObject(serverID, plugIn, plugInID),
      io_(plugIn->driver(), plugInID, "platform.hal.io." + std::to_string(serverID)) {}

bool PlugInDevice::isDerived(const AudioObjectPropertyAddress& address) noexcept {
    return address.mSelector == property::streamConfiguration &&
           (address.mScope == scope::input || address.mScope == scope::output) && address.mElement == mainElement;
}

// Finds the driver's control that stands in for the device's volume or mute. A property the driver
// has itself wins, so its own answer is not hidden. The result and `value` are in the plug-in's id
// space and are meant for direct driver calls; `value` is written only on a match.
std::optional<AudioObjectID> PlugInDevice::aliasedControl(const AudioObjectPropertyAddress& address,
                                                          AudioObjectPropertySelector& value) {
    const auto alias = controlAlias(address);
    if (!alias || PlugInObject::hasProperty(address)) {
        return std::nullopt;
    }
    const auto driver = plugIn_->driver();
    OSStatus ignored = status::noError;
    const auto controls = readList(driver, plugInID_, {property::controlList, address.mScope, mainElement}, ignored);
    if (!controls) {
        return std::nullopt;
    }
    for (const auto control : *controls) {
        // All three answers must match. A control that fails to answer one yields an empty
        // optional, which equals no value, so it is passed over and the search goes on. The first
        // match wins.
        if (readValue<AudioClassID>(driver, control, {property::objectClass, scope::global, mainElement}) ==
                alias->controlClass &&
            readValue<AudioObjectPropertyScope>(driver, control, {fourCC("cscp"), scope::global, mainElement}) ==
                address.mScope &&
            readValue<AudioObjectPropertyElement>(driver, control, {fourCC("celm"), scope::global, mainElement}) ==
                mainElement) {
            value = alias->value;
            return control;
        }
    }
    return std::nullopt;
}

bool PlugInDevice::hasProperty(const AudioObjectPropertyAddress& address) {
    AudioObjectPropertySelector value = 0;
    return isDerived(address) || aliasedControl(address, value) || PlugInObject::hasProperty(address);
}

// The derived layout is answered as read-only here, in step with setPropertyData, which refuses
// it. For an aliased property the control decides whether it can be set.
OSStatus PlugInDevice::isPropertySettable(const AudioObjectPropertyAddress& address, bool& settable) {
    if (isDerived(address)) {
        settable = false;
        return status::noError;
    }
    AudioObjectPropertySelector value = 0;
    if (const auto control = aliasedControl(address, value)) {
        const auto driver = plugIn_->driver();
        // A control's value sits in its own global scope, so the device address's input or output
        // scope is used up in choosing the control and is not passed on.
        const AudioObjectPropertyAddress target{value, scope::global, mainElement};
        const auto* t = table(driver);
        if (t == nullptr || t->IsPropertySettable == nullptr) {
            return status::unsupportedOperation;
        }
        return t->IsPropertySettable(driver, *control, getpid(), &target, &settable);
    }
    return PlugInObject::isPropertySettable(address, settable);
}

OSStatus PlugInDevice::getPropertyDataSize(const AudioObjectPropertyAddress& address, std::uint32_t qualifierSize,
                                           const void* qualifier, std::uint32_t& size) {
    AudioObjectPropertySelector value = 0;
    if (const auto control = aliasedControl(address, value)) {
        const auto driver = plugIn_->driver();
        const AudioObjectPropertyAddress target{value, scope::global, mainElement};
        const auto* t = table(driver);
        if (t == nullptr || t->GetPropertyDataSize == nullptr) {
            return status::unsupportedOperation;
        }
        return t->GetPropertyDataSize(driver, *control, getpid(), &target, 0, nullptr, &size);
    }
    if (!isDerived(address)) {
        return PlugInObject::getPropertyDataSize(address, qualifierSize, qualifier, size);
    }
    OSStatus result = status::noError;
    // Size and data are each derived from a fresh read of the driver, so a stream change between
    // the two calls can change the size needed.
    const auto layout = liveLayout(address.mScope, result);
    if (layout) {
        // One buffer per stream: two streams give the byte count of a two-buffer list, however
        // many channels each has.
        size = static_cast<std::uint32_t>(audioBufferListByteCount(static_cast<std::uint32_t>(layout->size())));
    }
    return result;
}

OSStatus PlugInDevice::getPropertyData(const AudioObjectPropertyAddress& address, std::uint32_t qualifierSize,
                                       const void* qualifier, std::uint32_t& ioSize, void* data) {
    AudioObjectPropertySelector value = 0;
    if (const auto control = aliasedControl(address, value)) {
        std::uint32_t written = 0;
        const auto result = readBytes(plugIn_->driver(), *control, {value, scope::global, mainElement}, data, ioSize, written);
        // Reports the bytes written by the control, which readBytes has already limited to the
        // caller's buffer size.
        ioSize = written;
        return result;
    }
    if (!isDerived(address)) {
        return PlugInObject::getPropertyData(address, qualifierSize, qualifier, ioSize, data);
    }
    OSStatus result = status::noError;
    const auto layout = liveLayout(address.mScope, result);
    // When no layout could be built, `result` holds the status of the read that failed and goes
    // back to the caller.
    return layout ? answer(LocalValue::bufferList(*layout), ioSize, data) : result;
}

OSStatus PlugInDevice::setPropertyData(const AudioObjectPropertyAddress& address, std::uint32_t qualifierSize,
                                       const void* qualifier, std::uint32_t size, const void* data) {
    // Checked before the driver is reached, since the layout follows from the stream formats and
    // has no value of its own to store.
    if (isDerived(address)) {
        return status::unsupportedOperation;
    }
    AudioObjectPropertySelector value = 0;
    if (const auto control = aliasedControl(address, value)) {
        const auto driver = plugIn_->driver();
        const AudioObjectPropertyAddress target{value, scope::global, mainElement};
        const auto* t = table(driver);
        if (t == nullptr || t->SetPropertyData == nullptr) {
            return status::unsupportedOperation;
        }
        return t->SetPropertyData(driver, *control, getpid(), &target, 0, nullptr, size, data);
    }
    return PlugInObject::setPropertyData(address, qualifierSize, qualifier, size, data);
}

// Channel count per stream in the driver's list order, so a stereo and a mono stream give {2, 1}.
// It goes to the driver and not to the snapshot. One unreadable format fails the whole layout,
// because leaving it out would shift the later buffers. No streams is a valid, empty layout.
std::optional<std::vector<std::uint32_t>> PlugInDevice::liveLayout(AudioObjectPropertyScope scope, OSStatus& status) {
    const auto driver = plugIn_->driver();
    const auto streams = readList(driver, plugInID_, {property::streams, scope, mainElement}, status);
    if (!streams) {
        return std::nullopt;
    }
    std::vector<std::uint32_t> channels;
    for (const auto stream : *streams) {
        const auto format =
            readValue<AudioStreamBasicDescription>(driver, stream, {property::virtualFormat, scope::global, mainElement}, status);
        if (!format) {
            return std::nullopt;
        }
        channels.push_back(format->mChannelsPerFrame);
    }
    return channels;
}

std::string PlugInDevice::uid() {
    auto text = readValue<cf::StringRef>(plugIn_->driver(), plugInID_, {property::deviceUID, scope::global, mainElement});
    if (!text || *text == nullptr) {
        return {};
    }
    // Takes over the reference that came with the property value, so it is released on each path
    // below, including when the object is of another type.
    const auto owned = cf::Retained<cf::StringRef>::adopt(*text);
    // The type is checked before the object is used as a string; anything else gives an empty uid,
    // as does a failed read or a null.
    return cf::getTypeID(owned.get()) == cf::stringGetTypeID() ? cf::stringGetUTF8(owned.get()) : std::string{};
}

// A device without streams in the wanted direction cannot be a default. Every selector other than
// the default input is judged by the output side, and the system output asks its own capability
// property.
bool PlugInDevice::canBeDefault(AudioObjectPropertySelector selector) {
    const auto direction = selector == property::defaultInputDevice ? scope::input : scope::output;
    const auto driver = plugIn_->driver();
    OSStatus ignored = status::noError;
    const auto streams = readList(driver, plugInID_, {property::streams, direction, mainElement}, ignored);
    if (!streams || streams->empty()) {
        return false;
    }
    const AudioObjectPropertyAddress capability{
        selector == property::defaultSystemOutputDevice ? property::canBeDefaultSystemDevice
                                                        : property::canBeDefaultDevice,
        direction, mainElement};
    if (!PlugInObject::hasProperty(capability)) {
        // A driver that does not offer the capability is taken to allow it. One that offers it but
        // fails to answer counts as refusing, through the 0 fallback below.
        return true;
    }
    return readValue<std::uint32_t>(driver, plugInID_, capability).value_or(0) != 0;
}

// Reads everything that notices and I/O setup depend on. Failed reads stay empty instead of
// stopping the snapshot, so a property that becomes unreadable shows up as a difference later. All
// ids are the plug-in's own.
PlugInDevice::Snapshot PlugInDevice::readSnapshot() {
    const auto driver = plugIn_->driver();
    Snapshot snapshot;
    snapshot.rate = readValue<double>(driver, plugInID_, {property::nominalSampleRate, scope::global, mainElement});
    // The same stream can be listed in the global scope and in its direction; the set makes each
    // stream's formats be read once.
    std::set<AudioObjectID> streams;
    for (std::size_t i = 0; i < 3; ++i) {
        OSStatus ignored = status::noError;
        snapshot.streams[i] = readList(driver, plugInID_, {property::streams, snapshotScopes[i], mainElement}, ignored);
        snapshot.controls[i] = readList(driver, plugInID_, {property::controlList, snapshotScopes[i], mainElement}, ignored);
        snapshot.owned[i] = readList(driver, plugInID_, {property::ownedObjects, snapshotScopes[i], mainElement}, ignored);
        if (snapshot.streams[i]) {
            streams.insert(snapshot.streams[i]->begin(), snapshot.streams[i]->end());
        }
    }
    for (const auto stream : streams) {
        snapshot.streamStates[stream] = Stream{
            stream,
            readValue<AudioStreamBasicDescription>(driver, stream, {property::virtualFormat, scope::global, mainElement}),
            readValue<AudioStreamBasicDescription>(driver, stream, {property::physicalFormat, scope::global, mainElement})};
    }
    for (std::size_t j = 0; j < 2; ++j) {
        // Layout 0 comes from the input list and layout 1 from the output list.
        const auto& listed = snapshot.streams[j + 1];
        if (!listed) {
            continue;
        }
        std::vector<std::uint32_t> channels;
        bool complete = true;
        for (const auto stream : *listed) {
            const auto& format = snapshot.streamStates[stream].virtualFormat;
            complete = complete && format.has_value();
            // The 0 only fills the place of an unreadable format; `complete` is then false and the
            // list is dropped, so it never reaches the snapshot.
            channels.push_back(format ? format->mChannelsPerFrame : 0);
        }
        if (complete) {
            snapshot.layouts[j] = std::move(channels);
        }
    }
    return snapshot;
}

// Turns two snapshots into notices addressed by server ids. Optionals are compared whole, so a
// rate going from 48000 to unreadable counts as a change just as 48000 to 44100 does.
Notices PlugInDevice::difference(const Snapshot& before, const Snapshot& after) {
    Notices notices;
    const auto device = id();
    if (before.rate != after.rate) {
        addOnce(notices, device, {property::nominalSampleRate, scope::global, mainElement});
    }
    for (std::size_t i = 0; i < 3; ++i) {
        if (before.streams[i] != after.streams[i]) {
            addOnce(notices, device, {property::streams, snapshotScopes[i], mainElement});
        }
        if (before.controls[i] != after.controls[i]) {
            addOnce(notices, device, {property::controlList, snapshotScopes[i], mainElement});
        }
        if (before.owned[i] != after.owned[i]) {
            addOnce(notices, device, {property::ownedObjects, snapshotScopes[i], mainElement});
        }
    }
    for (std::size_t j = 0; j < 2; ++j) {
        if (before.layouts[j] != after.layouts[j]) {
            // Clients that watch the derived configuration get their notice from here: a stream
            // going from 2 to 6 channels changes the layout even though the stream list stays the
            // same.
            addOnce(notices, device, {property::streamConfiguration, snapshotScopes[j + 1], mainElement});
        }
    }
    // The union of both sides, so streams that appeared or vanished are compared too.
    std::set<AudioObjectID> streams;
    for (const auto& [stream, state] : before.streamStates) {
        streams.insert(stream);
    }
    for (const auto& [stream, state] : after.streamStates) {
        streams.insert(stream);
    }
    for (const auto stream : streams) {
        const auto b = before.streamStates.find(stream);
        const auto a = after.streamStates.find(stream);
        // Stands for a stream missing on one side. With no formats in it, a stream that appears or
        // goes away is reported for each format it has on the other side.
        const auto none = Stream{};
        const auto& was = b == before.streamStates.end() ? none : b->second;
        const auto& now = a == after.streamStates.end() ? none : a->second;
        if (!sameFormat(was.virtualFormat, now.virtualFormat)) {
            addOnce(notices, plugIn_->serverID(stream), {property::virtualFormat, scope::global, mainElement});
        }
        if (!sameFormat(was.physicalFormat, now.physicalFormat)) {
            addOnce(notices, plugIn_->serverID(stream), {property::physicalFormat, scope::global, mainElement});
        }
    }
    return notices;
}

// Only the first listed stream of each direction takes part in I/O. If it is missing, unreadable
// or out of range, that direction keeps the default values of IOConfiguration, and later streams
// are not tried. An unreadable rate becomes 0.
IOConfiguration PlugInDevice::ioConfiguration(const Snapshot& snapshot) const {
    IOConfiguration configuration;
    const auto first = [&](std::size_t scopeIndex, AudioObjectID& stream, std::uint32_t& channels) {
        const auto& listed = snapshot.streams[scopeIndex];
        if (!listed || listed->empty()) {
            return;
        }
        const auto found = snapshot.streamStates.find(listed->front());
        if (found == snapshot.streamStates.end() || !found->second.virtualFormat) {
            return;
        }
        const auto width = found->second.virtualFormat->mChannelsPerFrame;
        // A stream wider than the I/O buffers gets no I/O rather than an overrun.
        if (width >= 1 && width <= maximumIOChannels) {
            stream = listed->front();
            channels = width;
        }
    };
    first(1, configuration.inputStream, configuration.inputChannels);
    first(2, configuration.outputStream, configuration.outputChannels);
    configuration.rate = snapshot.rate.value_or(0.0);
    return configuration;
}

// Called before notices go out, so that newly listed objects already have server ids when clients
// react. An object found in several lists is harmless, since it is registered only the first time.
void PlugInDevice::registerListed(const Snapshot& snapshot) {
    // Objects the device lists for the first time (controls a change made appear) get their ids here.
    for (const auto& lists : {snapshot.streams, snapshot.controls, snapshot.owned}) {
        for (const auto& list : lists) {
            for (const auto object : list.value_or(std::vector<AudioObjectID>{})) {
                plugIn_->serverID(object);
            }
        }
    }
}

// Replaces the state and configures I/O to match, without sending notices. refresh adds those; a
// configuration change does the steps itself because it must resume paused I/O instead.
void PlugInDevice::takeSnapshot() {
    snapshot_ = readSnapshot();
    registerListed(snapshot_);
    io_.configure(ioConfiguration(snapshot_));
}

namespace {

void deliver(const Notices& notices) {
    for (const auto& [object, addresses] : notices) {
        if (!addresses.empty()) {
            Server::shared().notify(object, addresses);
        }
    }
}

// Adds only addresses not yet present. If the driver announced a new rate and the comparison finds
// it too, clients hear of it once.
void merge(Notices& into, const Notices& from) {
    for (const auto& [object, addresses] : from) {
        for (const auto& address : addresses) {
            addOnce(into, object, address);
        }
    }
}

}  // namespace

// `notices` holds what is to be announced anyway; detected differences are added behind it. I/O is
// reconfigured before delivery, so a client that reacts to a notice meets the new state.
void PlugInDevice::refresh(Notices notices) {
    // The old state is moved out only because takeSnapshot overwrites the member at once; nothing
    // may read it in between.
    const auto before = std::move(snapshot_);
    takeSnapshot();
    merge(notices, difference(before, snapshot_));
    deliver(notices);
}

// Runs a change the driver asked for, identified by `action` and `changeInfo`, which are passed
// through as they came. The order is the contract: pause I/O, let the driver change, read the new
// state, resume with it, then notify. The snapshot is taken and I/O resumed even if the driver has
// no entry for the change.
void PlugInDevice::performConfigurationChange(std::uint64_t action, void* changeInfo) {
    io_.pause();
    Notices notices;
    if (const auto* t = table(plugIn_->driver()); t != nullptr && t->PerformDeviceConfigurationChange != nullptr) {
        // Set only around the driver call and cleared straight after, because it points at a
        // local. It is per thread, so notices raised on other threads meanwhile do not land here.
        collecting = &notices;
        t->PerformDeviceConfigurationChange(plugIn_->driver(), plugInID_, action, changeInfo);
        collecting = nullptr;
    }
    const auto before = std::move(snapshot_);
    snapshot_ = readSnapshot();
    registerListed(snapshot_);
    merge(notices, difference(before, snapshot_));
    // Resumes with the configuration read after the change, since stream, channel count or rate
    // may no longer be the ones I/O was paused with.
    io_.resume(ioConfiguration(snapshot_));
    deliver(notices);
}

}  // namespace platform::hal::detail
