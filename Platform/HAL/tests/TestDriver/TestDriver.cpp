// A small driver plug-in for testing the plug-in host: one device with an input and an output stream, a
// volume control that a configuration change shows or hides, its own rate and width changes requested
// from the host and performed later, zero time stamps, and an output stream that loops back into the
// input stream. It is built as a bundle and loaded through its factory like any driver.
//
// Lock use: the device state lock guards rates, pending changes and controls; the I/O operations take no
// lock at all (stream widths are atomics; the loopback belongs to the I/O thread).
#include "TestDriverProbe.hpp"

#include <AudioServerPlugIn/AudioServerPlugIn.hpp>
#include <CoreFoundation/String.hpp>
#include <CoreFoundation/UUID.hpp>
#include <Mach/HostClock.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace platform::audioserverplugin;
namespace cf = platform::cf;
using testdriver::Probe;

// One instance for the whole loaded bundle, shared by the drivers made from it and handed to the
// test by TestDriver_probe. It lies outside State, so its counts can still be read after the last
// Release has freed the driver.
Probe probe;

// Called by makeDriver, so each new driver starts from zero counts. The recorded samples are not
// wiped; resetting writtenSamples is what makes them void, so a reader must not look past that
// count.
void resetProbe() {
    probe.references = 0;
    probe.initialized = false;
    probe.rateChangesPerformed = 0;
    probe.channelChangesPerformed = 0;
    probe.controlChangesPerformed = 0;
    probe.performedInsideRequest = 0;
    probe.ioDuringPerform = 0;
    probe.runningClients = 0;
    probe.lastStartedClient = 0;
    probe.clientsAdded = 0;
    probe.clientsRemoved = 0;
    probe.stopsDuringCycle = 0;
    probe.ioWhileStopped = 0;
    probe.cycleOpen = false;
    probe.framesWritten = 0;
    probe.framesRead = 0;
    probe.lastWriteWidth = 0;
    probe.lastReadWidth = 0;
    probe.writtenSamples = 0;
}

constexpr std::uint32_t plugInID = 1;
// These are the rates the device accepts, matched exactly. The 'nsr#' answer spells out three
// entries by index, so a longer list here needs a change there too.
constexpr double rates[] = {44100.0, 48000.0, 96000.0};
// The largest width bounds the loopback: 4096 frames of 16 channels are 65536 samples, half of the
// 32 * 4096 reserved. A width above 32 would overrun it.
constexpr std::uint32_t widths[] = {1, 2, 4, 6, 8, 12, 16};
// Distance in sample frames between two zero time stamps; zeroTimeStampAt rounds down to multiples
// of it.
constexpr std::uint32_t period = 16384;

// Set only while request() is calling the host. Being per thread, it catches a host that performs
// the change from within the request itself, and ignores one that performs it meanwhile on another
// thread.
thread_local bool insideRequest = false;

// Everything one driver instance owns. The reference given to the host is the address of the
// member `reference`, which points to `table`, whose reserved field points back here. A State must
// therefore stay where it was allocated; makeDriver creates it and the last Release deletes it.
struct State {
    AudioServerPlugInDriverInterface table{};
    AudioServerPlugInDriverInterface* reference = &table;
    // Starts at 1 for the caller of the factory, who has to give that reference back with Release.
    std::atomic<std::uint32_t> references{1};
    bool refuseInterface = false;
    bool failInitialize = false;
    AudioServerPlugInHostRef host = nullptr;

    std::mutex lock;
    double rate = 48000.0;
    // Written by SetPropertyData and taken by PerformDeviceConfigurationChange. There is one slot:
    // a second rate set before the first is performed replaces it, and the second perform then
    // finds nothing and fails.
    std::optional<double> pendingRate;
    // Stream id and new channel count. Both streams share this slot, so a width change has to be
    // performed before the next one is requested.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> pendingChannels;
    bool controls = false;
    std::optional<bool> pendingControls;
    float volume = 1.0f;
    // Host time and sample time of one and the same moment. Time stamps are counted from this
    // pair, so the two must change together, under the lock.
    std::uint64_t anchorHost = platform::mach::absoluteTime();
    double anchorSample = 0;
    // Changes whenever the anchor is moved, which tells the host that earlier time stamps do not
    // continue into later ones.
    std::uint64_t seed = 1;

    // The widths are atomics because DoIOOperation reads them without the lock while a
    // configuration change may store a new one.
    std::atomic<std::uint32_t> inputChannels{2};
    std::atomic<std::uint32_t> outputChannels{2};
    std::atomic<bool> performing{false};

    // I/O thread only.
    std::vector<float> loopback = std::vector<float>(32 * 4096, 0.0f);
    // Frame count and width describe the block last written. Both are 0 until the first write, so
    // an input read before that gives silence.
    std::uint32_t loopbackFrames = 0;
    std::uint32_t loopbackWidth = 0;
};

// Follows the host's pointer to the table and takes the State from reserved. Null at either step
// gives null, which the callers turn into an error or a zero. After the last Release the pointer
// leads to freed memory and must not be passed here.
State* stateOf(void* driver) {
    auto** reference = static_cast<AudioServerPlugInDriverInterface**>(driver);
    return reference == nullptr || *reference == nullptr ? nullptr : static_cast<State*>((*reference)->reserved);
}

// A property value: bytes, or a text handed out as a new string reference.
struct Value {
    std::vector<std::uint8_t> bytes;
    // When this is set, it is the value and bytes is ignored. The string reference itself is made
    // only in GetPropertyData, so asking for presence or size creates nothing that someone would
    // have to release.
    std::optional<std::string> text;
    // A text counts as 8 bytes, the size of the reference that is copied out, whatever its length.
    std::uint32_t size() const { return text ? 8u : static_cast<std::uint32_t>(bytes.size()); }
};

// Copies the raw object, so T must be trivially copyable and its type fixes the size reported:
// std::uint32_t{0} answers 4 bytes, a double 8.
template <class T>
Value valueOf(const T& value) {
    Value result;
    result.bytes.resize(sizeof value);
    std::memcpy(result.bytes.data(), &value, sizeof value);
    return result;
}

// Four bytes per id, so two streams give 8. An empty list gives a value of size 0, which still
// counts as a property that exists, unlike nullopt. The test for empty keeps a possibly null
// pointer away from memcpy.
Value idsOf(const std::vector<std::uint32_t>& ids) {
    Value result;
    result.bytes.resize(ids.size() * 4);
    if (!ids.empty()) {
        std::memcpy(result.bytes.data(), ids.data(), result.bytes.size());
    }
    return result;
}

Value textOf(std::string text) {
    Value result;
    result.text = std::move(text);
    return result;
}

// Interleaved packed floats with one frame per packet, so bytes per packet equal bytes per frame:
// 2 channels give 8, 6 channels give 24.
AudioStreamBasicDescription formatOf(double rate, std::uint32_t channels) {
    return {rate, linearPCMFormat, formatFlags::isFloat | formatFlags::isPacked, 4 * channels, 1, 4 * channels,
            channels, 32, 0};
}

bool allScopes(std::uint32_t scopeCode) {
    return scopeCode == scope::global || scopeCode == scope::input || scopeCode == scope::output;
}

// The one place that decides which properties exist; the has, settable, size, get and set entries
// all ask it, so they cannot disagree about presence. nullopt means that this object has no such
// property at this scope and element. It takes the lock itself, so a caller must not be holding
// it.
std::optional<Value> propertyValue(State& s, AudioObjectID object, const AudioObjectPropertyAddress& address) {
    const auto selector = address.mSelector;
    const auto scopeCode = address.mScope;
    const bool global = scopeCode == scope::global;
    // Takes the three guarded values together and lets go of the lock before answers are built, so
    // the rest works from one consistent copy.
    std::unique_lock guard{s.lock};
    const bool controls = s.controls;
    const double rate = s.rate;
    const float volume = s.volume;
    guard.unlock();
    if (address.mElement != 0) {
        return std::nullopt;
    }
    if (object == plugInID && global) {
        switch (selector) {
        case fourCC("bcls"): return valueOf(fourCC("aobj"));
        case fourCC("clas"): return valueOf(fourCC("aplg"));
        case fourCC("stdv"): return valueOf(std::uint32_t{0});
        case fourCC("lnam"): return textOf("Test Driver");
        case fourCC("dev#"):
        case fourCC("ownd"): return idsOf({testdriver::deviceID});
        default: return std::nullopt;
        }
    }
    if (object == testdriver::deviceID) {
        std::vector<std::uint32_t> controlList;
        // The volume control belongs to the output side: it is listed for the global and output
        // scopes, never for input, and only while controls are shown.
        if (controls && scopeCode != scope::input) {
            controlList.push_back(testdriver::volumeControlID);
        }
        // These selectors answer for each of the three scopes. Those in the second switch exist in
        // the global scope alone, which is why the test for global stands between the two.
        switch (selector) {
        case fourCC("stm#"):
            if (!allScopes(scopeCode)) return std::nullopt;
            return scopeCode == scope::input    ? idsOf({testdriver::inputStreamID})
                   : scopeCode == scope::output ? idsOf({testdriver::outputStreamID})
                                                : idsOf({testdriver::inputStreamID, testdriver::outputStreamID});
        case fourCC("ctrl"):
            if (!allScopes(scopeCode)) return std::nullopt;
            return idsOf(controlList);
        // With controls shown, the global scope gives input stream, output stream and volume
        // control, 12 bytes in all; the input scope gives the input stream only.
        case fourCC("ownd"): {
            if (!allScopes(scopeCode)) return std::nullopt;
            std::vector<std::uint32_t> owned;
            if (scopeCode != scope::output) owned.push_back(testdriver::inputStreamID);
            if (scopeCode != scope::input) owned.push_back(testdriver::outputStreamID);
            owned.insert(owned.end(), controlList.begin(), controlList.end());
            return idsOf(owned);
        }
        case fourCC("dflt"):
            if (!allScopes(scopeCode)) return std::nullopt;
            return valueOf(std::uint32_t{1});
        case fourCC("sflt"):
            if (!allScopes(scopeCode)) return std::nullopt;
            return valueOf(std::uint32_t{scopeCode == scope::input ? 0u : 1u});
        default:
            break;
        }
        if (!global) {
            return std::nullopt;
        }
        switch (selector) {
        case fourCC("bcls"): return valueOf(fourCC("aobj"));
        case fourCC("clas"): return valueOf(fourCC("adev"));
        case fourCC("stdv"): return valueOf(plugInID);
        case fourCC("uid "): return textOf(testdriver::deviceUID);
        case fourCC("lnam"): return textOf("Test Device");
        case fourCC("lmak"): return textOf("Test Maker");
        case fourCC("nsrt"): return valueOf(rate);
        case fourCC("nsr#"):
            return valueOf(std::array<AudioValueRange, 3>{{{rates[0], rates[0]}, {rates[1], rates[1]}, {rates[2], rates[2]}}});
        // Derived from the probe's count of running clients, so it follows StartIO and StopIO
        // without a flag of its own.
        case fourCC("goin"): return valueOf(std::uint32_t{probe.runningClients.load() > 0 ? 1u : 0u});
        case testdriver::showControls: return valueOf(std::uint32_t{controls ? 1u : 0u});
        // Makes the property exist with a size of 3. GetPropertyData answers this selector before
        // it gets here, so the bytes matter only for presence and size.
        case testdriver::oddAnswer: return valueOf(std::array<std::uint8_t, 3>{});
        default: return std::nullopt;
        }
    }
    if ((object == testdriver::inputStreamID || object == testdriver::outputStreamID) && global) {
        const bool input = object == testdriver::inputStreamID;
        switch (selector) {
        case fourCC("bcls"): return valueOf(fourCC("aobj"));
        case fourCC("clas"): return valueOf(fourCC("astr"));
        case fourCC("stdv"): return valueOf(testdriver::deviceID);
        case fourCC("sdir"): return valueOf(std::uint32_t{input ? 1u : 0u});
        case fourCC("sfmt"):
        case fourCC("pft "):
            return valueOf(formatOf(rate, input ? s.inputChannels.load() : s.outputChannels.load()));
        default: return std::nullopt;
        }
    }
    // While controls are hidden, the control's id answers nothing at all. The id still passes
    // owns(), so callers get unknownProperty and not badObject.
    if (object == testdriver::volumeControlID && controls && global) {
        switch (selector) {
        case fourCC("bcls"): return valueOf(fourCC("levl"));
        case fourCC("clas"): return valueOf(fourCC("vlme"));
        case fourCC("stdv"): return valueOf(testdriver::deviceID);
        case testdriver::volumeScalar: return valueOf(volume);
        case testdriver::volumeDecibels:
            // A scalar of 0.5 gives about -6.02. Zero is handled apart, because its logarithm
            // would be minus infinity.
            return valueOf(volume <= 0.0f ? -96.0f : 20.0f * std::log10(volume));
        default: return std::nullopt;
        }
    }
    return std::nullopt;
}

// A plain range test: the device and stream ids have to lie between plugInID and volumeControlID,
// and a new object outside that range would be refused as badObject.
bool owns(AudioObjectID object) { return object >= plugInID && object <= testdriver::volumeControlID; }

// Asks the host to schedule a change whose new value is already in its pending slot. It must be
// called without the lock, since a host may perform the change inside the call and the perform
// step takes that lock.
OSStatus request(State& s, std::uint64_t action) {
    const auto host = s.host;
    if (host == nullptr || host->RequestDeviceConfigurationChange == nullptr) {
        return status::illegalOperation;
    }
    insideRequest = true;
    const auto result = host->RequestDeviceConfigurationChange(host, testdriver::deviceID, action, nullptr);
    insideRequest = false;
    return result;
}

// Must also be called without the lock: a host may read the changed property from inside
// PropertiesChanged, and propertyValue would then lock the same mutex again. The addresses live
// only until this function returns.
void notify(State& s, AudioObjectID object, std::vector<AudioObjectPropertyAddress> addresses) {
    if (s.host != nullptr && s.host->PropertiesChanged != nullptr) {
        s.host->PropertiesChanged(s.host, object, static_cast<std::uint32_t>(addresses.size()), addresses.data());
    }
}

// --- the table

std::uint32_t AddRef(void* driver) {
    auto* s = stateOf(driver);
    if (s == nullptr) return 0;
    const auto count = ++s->references;
    probe.references = count;
    return count;
}

// Reaching 0 deletes the State together with the table the caller's pointer leads to. The probe is
// updated first and does not depend on the State.
std::uint32_t Release(void* driver) {
    auto* s = stateOf(driver);
    if (s == nullptr) return 0;
    const auto count = --s->references;
    probe.references = count;
    if (count == 0) {
        delete s;
    }
    return count;
}

// Both the driver and the base interface are served by the same table, so the pointer handed out
// is the one passed in, with one more reference for the caller to release. On refusal the output
// stays null and the count is unchanged.
std::int32_t QueryInterface(void* driver, cf::UUIDBytes interface, void** out) {
    if (out == nullptr) return status::parameterError;
    *out = nullptr;
    auto* s = stateOf(driver);
    if (s == nullptr || s->refuseInterface || (interface != driverInterfaceUUID && interface != baseInterfaceUUID)) {
        return status::noInterface;
    }
    AddRef(driver);
    *out = driver;
    return status::noError;
}

// Keeps the host pointer for later requests and notices; until then request() fails and notify()
// does nothing. A driver from the failing factory stops before storing it.
OSStatus Initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host) {
    auto* s = stateOf(driver);
    if (s == nullptr || s->failInitialize) return status::illegalOperation;
    s->host = host;
    probe.initialized = true;
    return status::noError;
}

OSStatus CreateDevice(AudioServerPlugInDriverRef, cf::TypeRef, const AudioServerPlugInClientInfo*, AudioObjectID*) {
    return status::unsupportedOperation;
}

OSStatus DestroyDevice(AudioServerPlugInDriverRef, AudioObjectID) { return status::unsupportedOperation; }

// A null info is refused with the same status as a foreign device. Only accepted calls are
// counted, so a test can compare additions with removals.
OSStatus AddDeviceClient(AudioServerPlugInDriverRef, AudioObjectID device, const AudioServerPlugInClientInfo* info) {
    if (device != testdriver::deviceID || info == nullptr) return status::badObject;
    ++probe.clientsAdded;
    return status::noError;
}

OSStatus RemoveDeviceClient(AudioServerPlugInDriverRef, AudioObjectID device, const AudioServerPlugInClientInfo* info) {
    if (device != testdriver::deviceID || info == nullptr) return status::badObject;
    ++probe.clientsRemoved;
    return status::noError;
}

// Sample time and host time of the last period start at `hostTime`, at the installed rate.
std::pair<double, std::uint64_t> zeroTimeStampAt(const State& s, std::uint64_t hostTime) {
    // With a timebase of 1/1, an hour-hand-free example: 1e9 ticks after the anchor at 48000 make
    // 48000 samples, which hold two whole periods, so the result is 32768 samples and 682666666
    // ticks past the anchor. The caller holds the lock, and hostTime must not be earlier than
    // anchorHost, because the subtraction is unsigned.
    const auto base = platform::mach::timebaseInfo();
    const double delta = static_cast<double>(hostTime - s.anchorHost);
    const double samples = delta * base.numer / base.denom * s.rate / 1e9;
    const double periodStart = std::floor(std::floor(samples) / period) * period;
    const double ticks = periodStart * 1e9 / s.rate * base.denom / base.numer;
    return {s.anchorSample + periodStart, s.anchorHost + static_cast<std::uint64_t>(ticks)};
}

// Second half of a change: SetPropertyData left a value in a pending slot, and the action code
// tells which slot to take. Taking empties it, so performing the same action twice fails the
// second time.
OSStatus PerformDeviceConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID, std::uint64_t action,
                                          void*) {
    auto* s = stateOf(driver);
    if (s == nullptr) return status::illegalOperation;
    if (insideRequest) {
        ++probe.performedInsideRequest;
    }
    // Lets the I/O entries count calls that overlap a change. The function runs on to its end on
    // each path below, since an early return from here on would leave the flag set.
    s->performing = true;
    OSStatus result = status::noError;
    if (action == testdriver::rateChange) {
        const std::lock_guard guard{s->lock};
        if (s->pendingRate) {
            const auto now = platform::mach::absoluteTime();
            // Worked out with the old rate and anchor, so it has to come before the assignments
            // below. The new time line begins now, at the sample time of the last period start.
            const auto [sample, host] = zeroTimeStampAt(*s, now);
            (void)host;
            s->anchorSample = sample;
            s->anchorHost = now;
            s->rate = *std::exchange(s->pendingRate, std::nullopt);
            // Steps past 0 when the counter wraps, so the seed is never 0.
            s->seed = s->seed + 1 == 0 ? 1 : s->seed + 1;
            ++probe.rateChangesPerformed;
        } else {
            result = status::illegalOperation;
        }
    } else if (action == testdriver::channelsChange) {
        // Takes the pending pair under the lock but installs it outside, because notify() calls
        // the host and must not run with the lock held.
        std::optional<std::pair<std::uint32_t, std::uint32_t>> pending;
        {
            const std::lock_guard guard{s->lock};
            pending = std::exchange(s->pendingChannels, std::nullopt);
        }
        if (pending) {
            (pending->first == testdriver::inputStreamID ? s->inputChannels : s->outputChannels) = pending->second;
            ++probe.channelChangesPerformed;
            // Sent after the new width is stored, so a host that reads the format in response sees
            // the new channel count.
            notify(*s, pending->first, {{fourCC("sfmt"), scope::global, 0}});
        } else {
            result = status::illegalOperation;
        }
    } else if (action == testdriver::controlsChange) {
        // Here the lock can be held to the end of the branch, as nothing in it calls the host.
        const std::lock_guard guard{s->lock};
        if (s->pendingControls) {
            s->controls = *std::exchange(s->pendingControls, std::nullopt);
            ++probe.controlChangesPerformed;
        } else {
            result = status::illegalOperation;
        }
    } else {
        result = status::illegalOperation;
    }
    s->performing = false;
    return result;
}

OSStatus AbortDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID, std::uint64_t, void*) {
    return status::noError;
}

bool HasProperty(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                 const AudioObjectPropertyAddress* address) {
    auto* s = stateOf(driver);
    return s != nullptr && address != nullptr && propertyValue(*s, object, *address).has_value();
}

// Looks at object and selector only. IsPropertySettable has already established that the property
// exists at the given scope and element.
bool isSettable(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    switch (object) {
    case testdriver::deviceID:
        return address.mSelector == fourCC("nsrt") || address.mSelector == testdriver::showControls;
    case testdriver::volumeControlID:
        return address.mSelector == testdriver::volumeScalar;
    default:
        return false;
    }
}

// The checks run from general to specific: null arguments give illegalOperation, an id outside the
// driver badObject, a missing property unknownProperty. The output is set to false before the last
// two, so it holds a definite answer on those errors.
OSStatus IsPropertySettable(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                            const AudioObjectPropertyAddress* address, bool* out) {
    auto* s = stateOf(driver);
    if (s == nullptr || address == nullptr || out == nullptr) return status::illegalOperation;
    *out = false;
    if (!owns(object)) return status::badObject;
    if (!propertyValue(*s, object, *address)) return status::unknownProperty;
    *out = isSettable(object, *address);
    return status::noError;
}

OSStatus GetPropertyDataSize(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                             const AudioObjectPropertyAddress* address, std::uint32_t, const void*, std::uint32_t* out) {
    auto* s = stateOf(driver);
    if (s == nullptr || address == nullptr || out == nullptr) return status::illegalOperation;
    if (!owns(object)) return status::badObject;
    const auto value = propertyValue(*s, object, *address);
    if (!value) return status::unknownProperty;
    *out = value->size();
    return status::noError;
}

// Builds the value afresh and copies it out. The reported size is written before the data pointer
// is checked, so an empty list succeeds even with a null buffer.
OSStatus GetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                         const AudioObjectPropertyAddress* address, std::uint32_t, const void*, std::uint32_t inSize,
                         std::uint32_t* outSize, void* data) {
    auto* s = stateOf(driver);
    if (s == nullptr || address == nullptr || outSize == nullptr) return status::illegalOperation;
    if (!owns(object)) return status::badObject;
    // Gives the host an unusual answer on purpose: a size of 3 along with a status of its own, and
    // no data written.
    if (object == testdriver::deviceID && address->mSelector == testdriver::oddAnswer) {
        *outSize = 3;
        return testdriver::oddStatus;
    }
    const auto value = propertyValue(*s, object, *address);
    if (!value) return status::unknownProperty;
    // Like a strict driver: a buffer smaller than the whole value is refused, lists included.
    if (inSize < value->size()) return status::badPropertySize;
    *outSize = value->size();
    if (value->size() == 0) return status::noError;
    if (data == nullptr) return status::illegalOperation;
    // The new string is not released here; the reference copied out belongs to the caller. It is
    // created after the size and pointer checks, so a refused call leaves nothing behind.
    if (value->text) {
        const auto string = cf::stringCreateWithUTF8(*value->text);
        std::memcpy(data, &string, sizeof string);
    } else {
        std::memcpy(data, value->bytes.data(), value->bytes.size());
    }
    return status::noError;
}

// Rate, controls and stream width are only checked and stored as pending here; they take effect
// when the host performs the change. Volume alone is applied at once. Sizes must match exactly, so
// a longer buffer is refused as well.
OSStatus SetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                         const AudioObjectPropertyAddress* address, std::uint32_t, const void*, std::uint32_t size,
                         const void* data) {
    auto* s = stateOf(driver);
    if (s == nullptr || address == nullptr) return status::illegalOperation;
    if (!owns(object)) return status::badObject;
    if (!propertyValue(*s, object, *address)) return status::unknownProperty;
    const auto selector = address->mSelector;
    if (object == testdriver::deviceID && selector == fourCC("nsrt")) {
        double rate = 0;
        if (size != sizeof rate || data == nullptr) return status::badPropertySize;
        std::memcpy(&rate, data, sizeof rate);
        // An exact comparison is enough, as the rates are whole numbers that a double holds
        // exactly. 22050 is refused before it can reach the pending slot.
        if (std::find(std::begin(rates), std::end(rates), rate) == std::end(rates)) return status::illegalOperation;
        {
            // The inner block ends the lock before request() calls the host. The same pattern is
            // used for the other two changes.
            const std::lock_guard guard{s->lock};
            s->pendingRate = rate;
        }
        return request(*s, testdriver::rateChange);
    }
    if (object == testdriver::deviceID && selector == testdriver::showControls) {
        std::uint32_t show = 0;
        if (size != sizeof show || data == nullptr) return status::badPropertySize;
        std::memcpy(&show, data, sizeof show);
        {
            const std::lock_guard guard{s->lock};
            s->pendingControls = show != 0;
        }
        return request(*s, testdriver::controlsChange);
    }
    if ((object == testdriver::inputStreamID || object == testdriver::outputStreamID) &&
        (selector == fourCC("pft ") || selector == fourCC("sfmt"))) {
        AudioStreamBasicDescription format{};
        if (size != sizeof format || data == nullptr) return status::badPropertySize;
        std::memcpy(&format, data, sizeof format);
        // Only the channel count of the offered format is used; its rate and sample layout are
        // ignored. A width of 3 is not in the list and is refused.
        if (std::find(std::begin(widths), std::end(widths), format.mChannelsPerFrame) == std::end(widths)) {
            return status::illegalOperation;
        }
        {
            const std::lock_guard guard{s->lock};
            s->pendingChannels = std::pair{object, format.mChannelsPerFrame};
        }
        return request(*s, testdriver::channelsChange);
    }
    if (object == testdriver::volumeControlID && selector == testdriver::volumeScalar) {
        float volume = 0;
        if (size != sizeof volume || data == nullptr) return status::badPropertySize;
        std::memcpy(&volume, data, sizeof volume);
        {
            const std::lock_guard guard{s->lock};
            // Values out of range are brought to the nearest end, so 1.5 is stored as 1 and the
            // call still succeeds.
            s->volume = std::clamp(volume, 0.0f, 1.0f);
        }
        // One stored volume feeds both the scalar and the decibel property, so a change to it
        // announces both.
        notify(*s, object, {{testdriver::volumeScalar, scope::global, 0}, {testdriver::volumeDecibels, scope::global, 0}});
        return status::noError;
    }
    return status::illegalOperation;
}

OSStatus StartIO(AudioServerPlugInDriverRef, AudioObjectID device, std::uint32_t client) {
    if (device != testdriver::deviceID) return status::badObject;
    ++probe.runningClients;
    probe.lastStartedClient = client;
    return status::noError;
}

// A stop that arrives between BeginIOOperation and EndIOOperation is counted, then carried out
// like any other.
OSStatus StopIO(AudioServerPlugInDriverRef, AudioObjectID device, std::uint32_t) {
    if (device != testdriver::deviceID) return status::badObject;
    if (probe.cycleOpen) {
        ++probe.stopsDuringCycle;
    }
    auto running = probe.runningClients.load();
    // Lowers the count only if it is above 0, so surplus stops cannot wrap it round. A failed
    // exchange reloads `running` and tries again; a successful one leaves the old value there.
    // Going from 2 to 1 therefore leaves 2 and returns noError, while starting at 0 returns
    // illegalOperation.
    while (running > 0 && !probe.runningClients.compare_exchange_weak(running, running - 1)) {
    }
    return running > 0 ? status::noError : status::illegalOperation;
}

OSStatus GetZeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID, std::uint32_t, double* sampleTime,
                          std::uint64_t* hostTime, std::uint64_t* seed) {
    auto* s = stateOf(driver);
    if (s == nullptr || sampleTime == nullptr || hostTime == nullptr || seed == nullptr) return status::illegalOperation;
    // Keeps rate, anchor and seed from changing between the reads. The clock is read under the
    // lock too, so the time cannot be earlier than an anchor set by a rate change just before.
    const std::lock_guard guard{s->lock};
    std::tie(*sampleTime, *hostTime) = zeroTimeStampAt(*s, platform::mach::absoluteTime());
    *seed = s->seed;
    return status::noError;
}

// The device takes part in reading input and writing the mix, both in the buffer it is given;
// other operations get false for both answers and still return noError.
OSStatus WillDoIOOperation(AudioServerPlugInDriverRef, AudioObjectID device, std::uint32_t, std::uint32_t operation,
                           bool* willDo, bool* inPlace) {
    if (willDo == nullptr || inPlace == nullptr) return status::illegalOperation;
    if (device != testdriver::deviceID) return status::badObject;
    *willDo = *inPlace = operation == ioOperation::readInput || operation == ioOperation::writeMix;
    return status::noError;
}

// Opens the span that StopIO checks for; EndIOOperation closes it. Overlap with a configuration
// change is only counted, not refused.
OSStatus BeginIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID, std::uint32_t, std::uint32_t,
                          std::uint32_t, const AudioServerPlugInIOCycleInfo*) {
    probe.cycleOpen = true;
    if (auto* s = stateOf(driver); s != nullptr && s->performing) {
        ++probe.ioDuringPerform;
    }
    return status::noError;
}

OSStatus EndIOOperation(AudioServerPlugInDriverRef, AudioObjectID, std::uint32_t, std::uint32_t, std::uint32_t,
                        const AudioServerPlugInIOCycleInfo*) {
    probe.cycleOpen = false;
    return status::noError;
}

// Writing the mix fills the loopback and reading input copies from it, so a read returns the last
// block written. It runs without the lock, and the loopback fields are plain data, so these calls
// have to come from one thread.
OSStatus DoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID stream, std::uint32_t,
                       std::uint32_t operation, std::uint32_t frames, const AudioServerPlugInIOCycleInfo*,
                       void* mainBuffer, void*) {
    auto* s = stateOf(driver);
    if (s == nullptr || mainBuffer == nullptr) return status::illegalOperation;
    if (device != testdriver::deviceID) return status::badObject;
    if (s->performing) ++probe.ioDuringPerform;
    if (probe.runningClients == 0) ++probe.ioWhileStopped;
    // Comes before the copies because this limit, with the widest stream, is what keeps a block
    // within the loopback.
    if (frames > 4096) return status::badPropertySize;
    auto* samples = static_cast<float*>(mainBuffer);
    if (operation == ioOperation::writeMix && stream == testdriver::outputStreamID) {
        // Loaded once, so that the whole block is laid out with one width even if a change stores
        // another meanwhile.
        const auto width = s->outputChannels.load();
        const std::size_t count = std::size_t{frames} * width;
        // The probe records until it is full and drops the rest. With room for 100 samples and a
        // block of 512, it keeps the first 100, while the loopback still gets all 512.
        const auto room = testdriver::writtenCapacity - probe.writtenSamples;
        std::copy_n(samples, std::min(count, room), probe.written + probe.writtenSamples);
        probe.writtenSamples += std::min(count, room);
        std::copy_n(samples, count, s->loopback.data());
        s->loopbackFrames = frames;
        s->loopbackWidth = width;
        probe.framesWritten += frames;
        probe.lastWriteWidth = width;
        return status::noError;
    }
    if (operation == ioOperation::readInput && stream == testdriver::inputStreamID) {
        const auto width = s->inputChannels.load();
        for (std::uint32_t i = 0; i < frames; ++i) {
            for (std::uint32_t c = 0; c < width; ++c) {
                // Each side is indexed with its own width. With 2 channels written and 4 read,
                // channel 1 of frame 3 goes from loopback[7] to samples[13], and channels 2 and 3
                // are silent. Frames beyond the written block are silent too.
                samples[std::size_t{i} * width + c] =
                    i < s->loopbackFrames && c < s->loopbackWidth ? s->loopback[std::size_t{i} * s->loopbackWidth + c]
                                                                  : 0.0f;
            }
        }
        probe.framesRead += frames;
        probe.lastReadWidth = width;
        return status::noError;
    }
    return status::unsupportedOperation;
}

// Builds a driver for the factories below. Another type gives null before the probe is reset, so
// the counts of an earlier driver survive a refused call. The two flags select the step at which
// the host will see a failure.
void* makeDriver(cf::UUIDRef type, bool refuseInterface, bool failInitialize) {
    if (cf::uuidGetUUIDBytes(type) != plugInTypeUUID) {
        return nullptr;
    }
    resetProbe();
    auto* s = new State;
    s->refuseInterface = refuseInterface;
    s->failInitialize = failInitialize;
    auto& t = s->table;
    // This back pointer is what stateOf() relies on; without it the table's functions would find
    // no State.
    t.reserved = s;
    t.QueryInterface = QueryInterface;
    t.AddRef = AddRef;
    t.Release = Release;
    t.Initialize = Initialize;
    t.CreateDevice = CreateDevice;
    t.DestroyDevice = DestroyDevice;
    t.AddDeviceClient = AddDeviceClient;
    t.RemoveDeviceClient = RemoveDeviceClient;
    t.PerformDeviceConfigurationChange = PerformDeviceConfigurationChange;
    t.AbortDeviceConfigurationChange = AbortDeviceConfigurationChange;
    t.HasProperty = HasProperty;
    t.IsPropertySettable = IsPropertySettable;
    t.GetPropertyDataSize = GetPropertyDataSize;
    t.GetPropertyData = GetPropertyData;
    t.SetPropertyData = SetPropertyData;
    t.StartIO = StartIO;
    t.StopIO = StopIO;
    t.GetZeroTimeStamp = GetZeroTimeStamp;
    t.WillDoIOOperation = WillDoIOOperation;
    t.BeginIOOperation = BeginIOOperation;
    t.DoIOOperation = DoIOOperation;
    t.EndIOOperation = EndIOOperation;
    // Has to follow resetProbe, which sets it to 0; it then matches the one reference State starts
    // with. That reference passes to the caller with the returned pointer.
    probe.references = 1;
    return &s->reference;
}

}  // namespace

extern "C" {

// The pointer refers to static storage in the bundle, so it is valid only while the bundle stays
// loaded.
__attribute__((visibility("default"))) testdriver::Probe* TestDriver_probe() { return &probe; }

// C linkage and default visibility keep the plain name exported, so that the factory can be looked
// up by name in the bundle.
__attribute__((visibility("default"))) void* TestDriverFactory(cf::AllocatorRef, cf::UUIDRef type) {
    return makeDriver(type, false, false);
}

// Stands for a factory that produces nothing: no State is made and the probe keeps its earlier
// values.
__attribute__((visibility("default"))) void* TestDriverNullFactory(cf::AllocatorRef, cf::UUIDRef) { return nullptr; }

// The driver exists but refuses both interfaces in QueryInterface. Its first reference is still
// the caller's to release, or the State leaks.
__attribute__((visibility("default"))) void* TestDriverNoInterfaceFactory(cf::AllocatorRef, cf::UUIDRef type) {
    return makeDriver(type, true, false);
}

// QueryInterface succeeds here and Initialize then fails, so the probe shows references but never
// becomes initialized.
__attribute__((visibility("default"))) void* TestDriverFailingFactory(cf::AllocatorRef, cf::UUIDRef type) {
    return makeDriver(type, false, true);
}

}  // extern "C"
