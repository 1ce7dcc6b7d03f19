// The property answers. One function decides presence and builds the value for an (object, scope, selector)
// from a snapshot taken once per question; the four public questions are views of that one answer.
#include "DriverPropertyTable.hpp"

#include <AudioServerPlugIn/Types.hpp>
#include <BrumeCore/FourCharCode.hpp>
#include <BrumeCore/SpeakerLayout.hpp>
#include <CoreFoundation/String.hpp>

#include "DriverContract.hpp"
#include "DriverObjectID.hpp"
#include "DriverStatus.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

namespace brume::DriverPropertyTable {

namespace asp = platform::audioserverplugin;
namespace cf = platform::cf;

namespace {

// Maps a property question to a status, a byte count and, on a read, the bytes or string reference
// to write. A question passes the ownership and presence checks first, then tries the texts, the
// numbers and finally the lists, formats and conversions, so a later step can rely on the selector
// being valid for the object. The snapshot covers only which output controls exist; sample rate,
// stream format, volume, mute and running state are read from the live objects as the value is
// built. Reads go through getPropertyData, the one function that touches the caller's buffer.
constexpr std::uint32_t glob = asp::scope::global;
constexpr std::uint32_t inpt = asp::scope::input;
constexpr std::uint32_t outp = asp::scope::output;

namespace sel {
constexpr std::uint32_t baseClass = fourCharCode("bcls");
constexpr std::uint32_t objectClass = fourCharCode("clas");
constexpr std::uint32_t owner = fourCharCode("stdv");
constexpr std::uint32_t name = fourCharCode("lnam");
constexpr std::uint32_t manufacturer = fourCharCode("lmak");
constexpr std::uint32_t ownedObjects = fourCharCode("ownd");
constexpr std::uint32_t deviceList = fourCharCode("dev#");
constexpr std::uint32_t translateUIDToDevice = fourCharCode("uidd");
constexpr std::uint32_t deviceUID = fourCharCode("uid ");
constexpr std::uint32_t modelUID = fourCharCode("muid");
constexpr std::uint32_t transportType = fourCharCode("tran");
constexpr std::uint32_t relatedDevices = fourCharCode("akin");
constexpr std::uint32_t clockDomain = fourCharCode("clkd");
constexpr std::uint32_t isHidden = fourCharCode("hidn");
constexpr std::uint32_t isAlive = fourCharCode("livn");
constexpr std::uint32_t isRunning = fourCharCode("goin");
constexpr std::uint32_t zeroTimestampPeriod = fourCharCode("ring");
constexpr std::uint32_t nominalSampleRate = fourCharCode("nsrt");
constexpr std::uint32_t availableSampleRates = fourCharCode("nsr#");
constexpr std::uint32_t customPropertyInfo = fourCharCode("cust");
constexpr std::uint32_t transportPair = fourCharCode("qmtr");
constexpr std::uint32_t controlList = fourCharCode("ctrl");
constexpr std::uint32_t streams = fourCharCode("stm#");
constexpr std::uint32_t preferredStereoChannels = fourCharCode("dch2");
constexpr std::uint32_t canBeDefault = fourCharCode("dflt");
constexpr std::uint32_t canBeSystemDefault = fourCharCode("sflt");
constexpr std::uint32_t latency = fourCharCode("ltnc");
constexpr std::uint32_t safetyOffset = fourCharCode("saft");
constexpr std::uint32_t preferredChannelLayout = fourCharCode("srnd");
constexpr std::uint32_t direction = fourCharCode("sdir");
constexpr std::uint32_t terminalType = fourCharCode("term");
constexpr std::uint32_t startingChannel = fourCharCode("schn");
constexpr std::uint32_t isActive = fourCharCode("sact");
constexpr std::uint32_t virtualFormat = fourCharCode("sfmt");
constexpr std::uint32_t physicalFormat = fourCharCode("pft ");
constexpr std::uint32_t availableVirtualFormats = fourCharCode("sfma");
constexpr std::uint32_t availablePhysicalFormats = fourCharCode("pfta");
constexpr std::uint32_t controlScope = fourCharCode("cscp");
constexpr std::uint32_t controlElement = fourCharCode("celm");
constexpr std::uint32_t scalarValue = fourCharCode("lcsv");
constexpr std::uint32_t decibelValue = fourCharCode("lcdv");
constexpr std::uint32_t decibelRange = fourCharCode("lcdr");
constexpr std::uint32_t scalarToDecibels = fourCharCode("lcsd");
constexpr std::uint32_t decibelsToScalar = fourCharCode("lcds");
constexpr std::uint32_t booleanValue = fourCharCode("bcvl");
}  // namespace sel

// Floor of the decibel scale, shared by both conversions so that silence survives a round trip:
// scalar 0 gives -96, and -96 gives exactly 0. The range answered for 'lcdr' spells out the same
// -96 separately, so the two must change together.
constexpr float silenceDecibels = -96.0F;

bool oneOf(std::uint32_t selector, std::initializer_list<std::uint32_t> selectors) {
    return std::find(selectors.begin(), selectors.end(), selector) != selectors.end();
}

bool isPluginSelector(std::uint32_t s) {
    using namespace sel;
    // Adding a selector here makes it present, so it also needs a value in textValue, numberValue
    // or answer. One without a value would fall through to the 'uidd' case, the plug-in's last
    // return in answer.
    return oneOf(s, {baseClass, objectClass, owner, name, manufacturer, ownedObjects, deviceList, translateUIDToDevice});
}

bool isDeviceGlobalSelector(std::uint32_t s) {
    using namespace sel;
    // These are refused in the input and output scopes, even though their values do not depend on
    // the scope.
    return oneOf(s, {baseClass, objectClass, owner, name, manufacturer, deviceUID, modelUID, transportType,
                     relatedDevices, clockDomain, isHidden, isAlive, isRunning, zeroTimestampPeriod, nominalSampleRate,
                     availableSampleRates, customPropertyInfo, transportPair});
}

// Answered in 'glob', 'inpt' and 'outp'.
bool isDeviceScopedSelector(std::uint32_t s) {
    using namespace sel;
    // canBeSystemDefault, the id lists and the channel layout vary with the scope; the other
    // values here are the same in all three.
    return oneOf(s, {controlList, ownedObjects, streams, preferredStereoChannels, canBeDefault, canBeSystemDefault,
                     latency, safetyOffset, preferredChannelLayout});
}

bool isStreamSelector(std::uint32_t s) {
    using namespace sel;
    // A selector added here without a value elsewhere would be answered with the advertised format
    // list, which is the streams' last return in answer.
    return oneOf(s, {baseClass, objectClass, owner, name, direction, terminalType, startingChannel, latency, isActive,
                     ownedObjects, virtualFormat, physicalFormat, availableVirtualFormats, availablePhysicalFormats});
}

bool isVolumeSelector(std::uint32_t s) {
    using namespace sel;
    // The two conversion selectors count as properties: the caller passes a float in the data
    // buffer and gets the converted float back in the same place.
    return oneOf(s, {baseClass, objectClass, owner, name, ownedObjects, controlScope, controlElement, scalarValue,
                     decibelValue, decibelRange, scalarToDecibels, decibelsToScalar});
}

bool isMuteSelector(std::uint32_t s) {
    using namespace sel;
    return oneOf(s, {baseClass, objectClass, owner, name, ownedObjects, controlScope, controlElement, booleanValue});
}

// What one question sees of the state: the topology, read once.
struct Snapshot {
    // Holding one copy keeps presence and id lists consistent within an answer, even if the
    // topology changes while the answer is being built.
    SharedOutputControlState topology;
};

// Two questions take two snapshots. A host that asks for a size and then for the data may meet
// different topologies, which is why getPropertyData checks the size again.
Snapshot takeSnapshot(const DriverObjects& objects) { return Snapshot{objects.device()->publishedOutputControls()}; }

// Decides presence from the ids, scope and topology alone. A volume or mute control that the
// topology leaves out is still owned by the driver, so a question about it ends in unknownProperty
// and not in badObject.
bool isPresent(const Snapshot& snapshot, std::uint32_t objectID, std::uint32_t scope, std::uint32_t selector) {
    const bool global = scope == glob;
    switch (objectID) {
        case DriverObjectID::plugin:
            return global && isPluginSelector(selector);
        case DriverObjectID::device:
            // The scopes are spelled out so that a scope other than these three finds no device
            // property. Helpers further down treat an unexpected scope like the global one and
            // rely on this check when called through answer.
            return (global && isDeviceGlobalSelector(selector)) ||
                   ((scope == glob || scope == inpt || scope == outp) && isDeviceScopedSelector(selector));
        case DriverObjectID::inputStream:
        case DriverObjectID::outputStream:
            return global && isStreamSelector(selector);
        case DriverObjectID::outputVolumeControl:
            // The control sits in the output scope, but its own properties are asked for in the
            // global scope, like those of the streams.
            return global && snapshot.topology.volumeIsSettable() && isVolumeSelector(selector);
        case DriverObjectID::outputMuteControl:
            return global && snapshot.topology.muteIsSettable() && isMuteSelector(selector);
        default:
            // The input control (5) answers nothing; anything else is not ours.
            return false;
    }
}

// Uses the same topology tests as isPresent, so a control that is listed also answers its
// properties under the same snapshot. Volume comes before mute when both exist.
std::vector<std::uint32_t> controlIDs(const Snapshot& snapshot, std::uint32_t scope) {
    std::vector<std::uint32_t> ids;
    if (scope == inpt) {
        return ids;
    }
    if (snapshot.topology.volumeIsSettable()) {
        ids.push_back(DriverObjectID::outputVolumeControl);
    }
    if (snapshot.topology.muteIsSettable()) {
        ids.push_back(DriverObjectID::outputMuteControl);
    }
    return ids;
}

// With both controls present the result is 3 for input, 4, 6, 7 for output and 3, 4, 6, 7 for
// global. Without controls, global shrinks to 3, 4.
std::vector<std::uint32_t> deviceOwnedIDs(const Snapshot& snapshot, std::uint32_t scope) {
    if (scope == inpt) {
        return {DriverObjectID::inputStream};
    }
    std::vector<std::uint32_t> ids;
    // Input has already returned, so this adds the input stream for the global scope and keeps it
    // out of the output list.
    if (scope != outp) {
        ids.push_back(DriverObjectID::inputStream);
    }
    ids.push_back(DriverObjectID::outputStream);
    const auto controls = controlIDs(snapshot, scope);
    ids.insert(ids.end(), controls.begin(), controls.end());
    return ids;
}

// The value of one present property, before it meets the caller's buffer.
struct Answer {
    // Tells getPropertyData how to fill the buffer. A size question ignores it, so work such as
    // creating a string or reading the qualifier waits until data is really asked for.
    enum class Kind {
        bytes,            // `bytes` as they are
        text,             // a new string of `text`
        refused,          // 'qmtr': has a size, is never read
        toDecibels,       // 'lcsd', in place
        toScalar,         // 'lcds', in place
        deviceForUID,     // 'uidd', from the qualifier
    };
    // When this is not noErr, the remaining fields keep their defaults and must not be used as a
    // value.
    std::int32_t status = DriverStatus::noErr;
    Kind kind = Kind::bytes;
    // Bytes the caller's buffer must hold. For a text this is the size of one string reference,
    // whatever the length of the text.
    std::uint32_t size = 0;
    std::vector<std::uint8_t> bytes;
    std::string text;
};

// Copies the object's memory as it stands, in native byte order and with any padding, so T must be
// a plain data type without owned storage. An array passed by reference keeps its full size: three
// 32-bit values add 12 bytes.
template <typename T>
void append(std::vector<std::uint8_t>& bytes, const T& value) {
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof value);
}

Answer failure(std::int32_t status) {
    Answer answer;
    answer.status = status;
    return answer;
}

// Keeps the text as a std::string for now. Creating the string object here would leave a size
// question holding a reference that nobody takes over.
Answer textAnswer(std::string text) {
    Answer answer;
    answer.kind = Answer::Kind::text;
    answer.size = sizeof(cf::StringRef);
    answer.text = std::move(text);
    return answer;
}

Answer sized(Answer::Kind kind, std::uint32_t size) {
    Answer answer;
    answer.kind = kind;
    answer.size = size;
    return answer;
}

Answer bytesAnswer(std::vector<std::uint8_t> bytes) {
    Answer answer;
    // The size must be taken before the move on the next line, because the source vector's
    // contents are unspecified afterwards.
    answer.size = static_cast<std::uint32_t>(bytes.size());
    answer.bytes = std::move(bytes);
    return answer;
}

// The argument's type fixes the reported size: a sample rate passed as double gives 8 bytes, a
// volume passed as float gives 4. Changing a getter's return type therefore changes what the host
// receives.
template <typename T>
Answer valueAnswer(const T& value) {
    std::vector<std::uint8_t> bytes;
    append(bytes, value);
    return bytesAnswer(std::move(bytes));
}

// Four bytes for each id, so 3, 4, 6, 7 becomes 16 bytes. An empty list is a valid answer of size
// 0, not a failure. The stereo channel pair uses the same form.
Answer listAnswer(const std::vector<std::uint32_t>& ids) {
    std::vector<std::uint8_t> bytes;
    for (const auto id : ids) {
        append(bytes, id);
    }
    return bytesAnswer(std::move(bytes));
}

std::vector<std::uint8_t> channelLayoutBytes(const SpeakerList& speakers) {
    const auto count = static_cast<std::uint32_t>(speakers.size());
    // Starts from zeros because the loop writes only the label of each description; the remaining
    // fields of the descriptions stay zero.
    std::vector<std::uint8_t> bytes(asp::channelLayoutByteCount(count), 0);
    // This tag says that the descriptions carry the layout, so the count in the header has to
    // match the number of labels written below.
    const asp::AudioChannelLayout head{asp::channelLayoutTagUseChannelDescriptions, 0, count};
    std::memcpy(bytes.data(), &head, sizeof head);
    for (std::uint32_t index = 0; index < count; ++index) {
        // A channel without a known speaker keeps its slot and gets the unknown label, which holds
        // the later channels at their own index.
        const std::uint32_t label = speakers[index] ? rawValue(*speakers[index]) : asp::channelLabelUnknown;
        std::memcpy(bytes.data() + asp::channelDescriptionOffset(index), &label, sizeof label);
    }
    return bytes;
}

// Lists every advertised channel count with its formats, one after the other. The result ignores
// the stream's current width and rate, so both streams give the same list for virtual and physical
// formats.
std::vector<std::uint8_t> advertisedFormatBytes() {
    std::vector<std::uint8_t> bytes;
    for (const auto channels : DriverContract::advertisedChannelCounts()) {
        for (const auto& format : DriverContract::advertisedFormats(channels)) {
            append(bytes, format);
        }
    }
    return bytes;
}

// The values that are neither lists, texts nor formats.
std::optional<std::uint32_t> numberValue(const DriverObjects& objects, std::uint32_t objectID, std::uint32_t scope,
                                         std::uint32_t selector) {
    using namespace sel;
    // An empty result means that the selector is not a number for this object, and answer then
    // goes on to the other kinds. Neither presence nor topology is checked here, so direct callers
    // can get a value for a control that is currently absent.
    switch (objectID) {
        case DriverObjectID::plugin:
            switch (selector) {
                case baseClass: return fourCharCode("aobj");
                case objectClass: return fourCharCode("aplg");
                case owner: return asp::unknownObjectID;
                default: return std::nullopt;
            }
        case DriverObjectID::device:
            switch (selector) {
                case baseClass: return fourCharCode("aobj");
                case objectClass: return fourCharCode("adev");
                case owner: return DriverObjectID::plugin;
                case transportType: return fourCharCode("virt");
                case clockDomain: return 0U;
                case isHidden: return 0U;
                case isAlive: return 1U;
                // Read at the time of the question, unlike the constants around it.
                case isRunning: return objects.device()->isRunning() ? 1U : 0U;
                case zeroTimestampPeriod: return DriverContract::zeroTimestampPeriod;
                case canBeDefault: return 1U;
                // The device refuses the system default role for input only; the global scope
                // answers 1, like output.
                case canBeSystemDefault: return scope == inpt ? 0U : 1U;
                case latency: return 0U;
                case safetyOffset: return 0U;
                default: return std::nullopt;
            }
        case DriverObjectID::inputStream:
        case DriverObjectID::outputStream: {
            const bool input = objectID == DriverObjectID::inputStream;
            switch (selector) {
                case baseClass: return fourCharCode("aobj");
                case objectClass: return fourCharCode("astr");
                case owner: return DriverObjectID::device;
                case direction: return input ? 1U : 0U;
                case terminalType: return input ? fourCharCode("micr") : fourCharCode("spkr");
                // Channel numbers start at 1. Input and output are numbered separately, so both
                // streams begin at channel 1.
                case startingChannel: return 1U;
                case latency: return 0U;
                case isActive: return 1U;
                default: return std::nullopt;
            }
        }
        case DriverObjectID::outputVolumeControl:
        case DriverObjectID::outputMuteControl: {
            const bool volume = objectID == DriverObjectID::outputVolumeControl;
            switch (selector) {
                case baseClass: return volume ? fourCharCode("levl") : fourCharCode("togl");
                case objectClass: return volume ? fourCharCode("vlme") : fourCharCode("mute");
                case owner: return DriverObjectID::device;
                case controlScope: return outp;
                case controlElement: return 0U;
                // Both controls share this switch, so the volume control has to be turned away
                // here or it would report the mute state.
                case booleanValue:
                    if (volume) {
                        return std::nullopt;
                    }
                    // The live mute state comes from the output transport's controls. The topology
                    // decides only whether the mute control exists.
                    return objects.device()->outputTransport()->outputControls().isMuted() ? 1U : 0U;
                default: return std::nullopt;
            }
        }
        default:
            return std::nullopt;
    }
}

// Ignores scope, presence and topology; answer checks those beforehand. The plug-in and the device
// share one name and one manufacturer text.
std::optional<std::string> textValue(const DriverObjects& objects, std::uint32_t objectID, std::uint32_t selector) {
    if (objectID == DriverObjectID::plugin || objectID == DriverObjectID::device) {
        if (selector == sel::name || selector == sel::manufacturer) {
            return std::string{"Brume"};
        }
        if (objectID == DriverObjectID::device && selector == sel::deviceUID) {
            return DriverContract::deviceUID();
        }
        if (objectID == DriverObjectID::device && selector == sel::modelUID) {
            return std::string{DriverContract::modelUID};
        }
        return std::nullopt;
    }
    // Streams and controls have no text besides their name, so other selectors leave before the
    // look-ups.
    if (selector != sel::name) {
        return std::nullopt;
    }
    if (const auto stream = objects.stream(objectID)) {
        return stream->name();
    }
    if (const auto control = objects.control(objectID)) {
        return control->name();
    }
    return std::nullopt;
}

// Presence first, then the value, all from `snapshot`.
Answer answer(const DriverObjects& objects, const Snapshot& snapshot, std::uint32_t objectID, std::uint32_t scope,
              std::uint32_t selector) {
    // Ownership is checked first so that the host can tell a foreign id (badObject) from an owned
    // object that lacks the property (unknownProperty).
    if (!objects.owns(objectID)) {
        return failure(DriverStatus::badObject);
    }
    if (!isPresent(snapshot, objectID, scope, selector)) {
        return failure(DriverStatus::unknownProperty);
    }
    if (auto text = textValue(objects, objectID, selector)) {
        return textAnswer(std::move(*text));
    }
    // Must stay behind the presence check, because numberValue would also answer for a control
    // that the topology has removed.
    if (const auto value = numberValue(objects, objectID, scope, selector)) {
        return valueAnswer(*value);
    }
    const auto& device = *objects.device();
    // Handled for all objects together. Streams and controls own nothing and return an empty list,
    // which is a success with size 0.
    if (selector == sel::ownedObjects) {
        if (objectID == DriverObjectID::plugin) {
            return listAnswer({DriverObjectID::device});
        }
        if (objectID == DriverObjectID::device) {
            return listAnswer(deviceOwnedIDs(snapshot, scope));
        }
        return listAnswer({});
    }
    switch (objectID) {
        case DriverObjectID::plugin:
            if (selector == sel::deviceList) {
                return listAnswer({DriverObjectID::device});
            }
            // 'uidd' is the one plug-in selector left at this point. The look-up needs the
            // qualifier, which only getPropertyData has, so just the size of the resulting id is
            // set here.
            return sized(Answer::Kind::deviceForUID, sizeof(std::uint32_t));  // 'uidd'
        case DriverObjectID::device:
            switch (selector) {
                case sel::relatedDevices: return listAnswer({DriverObjectID::device});
                case sel::nominalSampleRate: return valueAnswer(device.sampleRate());
                case sel::availableSampleRates: {
                    std::vector<std::uint8_t> bytes;
                    for (const double rate : DriverContract::sampleRates()) {
                        // Equal minimum and maximum mark a single discrete rate: 48000 would be
                        // sent as the range 48000 to 48000, not as part of a continuous span.
                        append(bytes, asp::AudioValueRange{rate, rate});
                    }
                    return bytesAnswer(std::move(bytes));
                }
                case sel::customPropertyInfo: {
                    // The custom property's selector, a property list as its data type, and zero
                    // for no qualifier type: 12 bytes in all.
                    const std::uint32_t info[3] = {sel::transportPair, fourCharCode("plst"), 0};
                    return valueAnswer(info);
                }
                case sel::transportPair: return sized(Answer::Kind::refused, 24);
                case sel::controlList: return listAnswer(controlIDs(snapshot, scope));
                case sel::streams:
                    if (scope == inpt) {
                        return listAnswer({DriverObjectID::inputStream});
                    }
                    if (scope == outp) {
                        return listAnswer({DriverObjectID::outputStream});
                    }
                    return listAnswer({DriverObjectID::inputStream, DriverObjectID::outputStream});
                // Channel numbers, not object ids, and independent of the stream's current width.
                case sel::preferredStereoChannels: return listAnswer({1, 2});
                case sel::preferredChannelLayout:
                    return bytesAnswer(channelLayoutBytes(preferredChannelLayoutSpeakers(objects, scope)));
                default: break;
            }
            break;
        case DriverObjectID::inputStream:
        case DriverObjectID::outputStream:
            // Both selectors return the stream's one current format, so the virtual and the
            // physical format cannot differ.
            if (selector == sel::virtualFormat || selector == sel::physicalFormat) {
                return valueAnswer(objects.stream(objectID)->format());
            }
            return bytesAnswer(advertisedFormatBytes());  // 'sfma', 'pfta'
        case DriverObjectID::outputVolumeControl:
            switch (selector) {
                case sel::scalarValue: return valueAnswer(device.outputTransport()->outputControls().volume());
                case sel::decibelValue:
                    // Derived from the scalar on each read, so the two volume properties follow
                    // one stored value. A volume of 0.5 reads as about -6.02 dB.
                    return valueAnswer(
                        DriverPropertyTable::scalarToDecibels(device.outputTransport()->outputControls().volume()));
                case sel::decibelRange: return valueAnswer(asp::AudioValueRange{-96.0, 0.0});
                case sel::scalarToDecibels: return sized(Answer::Kind::toDecibels, sizeof(float));
                case sel::decibelsToScalar: return sized(Answer::Kind::toScalar, sizeof(float));
                default: break;
            }
            break;
        default:
            break;
    }
    // Every present selector is answered above.
    return failure(DriverStatus::unknownProperty);
}

// The qualifier holds a string reference, not characters. A malformed qualifier or an unknown UID
// yields unknownObjectID as the value, and the read itself still succeeds.
std::uint32_t deviceForUID(std::uint32_t qualifierSize, const void* qualifier) {
    if (qualifierSize != sizeof(cf::StringRef) || qualifier == nullptr) {
        return asp::unknownObjectID;
    }
    cf::StringRef uid = nullptr;
    std::memcpy(&uid, qualifier, sizeof uid);
    // The null test has to come first, since the type query needs a real object. Objects that are
    // not strings count as no match.
    if (uid == nullptr || cf::getTypeID(uid) != cf::stringGetTypeID()) {
        return asp::unknownObjectID;
    }
    // The create call returns an owned reference; adopt takes it over without another retain and
    // releases it when the function returns.
    const auto deviceUID = cf::Retained<cf::StringRef>::adopt(cf::stringCreateWithUTF8(DriverContract::deviceUID()));
    return cf::equal(uid, deviceUID.get()) ? DriverObjectID::device : asp::unknownObjectID;
}

// Copies through memcpy because the caller's buffer arrives as an untyped pointer whose alignment
// is not known here.
float readFloat(const void* data) {
    float value = 0.0F;
    std::memcpy(&value, data, sizeof value);
    return value;
}

void writeFloat(void* data, float value) { std::memcpy(data, &value, sizeof value); }

}  // namespace

bool hasProperty(const DriverObjects& objects, std::uint32_t objectID, std::uint32_t scope, std::uint32_t selector) {
    // A foreign id is rejected before the device's topology is read.
    return objects.owns(objectID) && isPresent(takeSnapshot(objects), objectID, scope, selector);
}

bool isPropertySettable(const DriverObjects& objects, std::uint32_t objectID, std::uint32_t scope,
                        std::uint32_t selector) {
    // Settable properties exist in the global scope only, which also covers the scoped device
    // selectors.
    if (scope != glob) {
        return false;
    }
    switch (objectID) {
        case DriverObjectID::device:
            return selector == sel::nominalSampleRate || selector == sel::transportPair;
        case DriverObjectID::outputVolumeControl:
            // Volume can be set through either scale, but only while the topology has the control.
            // Mute follows the same rule below.
            return (selector == sel::scalarValue || selector == sel::decibelValue) &&
                   takeSnapshot(objects).topology.volumeIsSettable();
        case DriverObjectID::outputMuteControl:
            return selector == sel::booleanValue && takeSnapshot(objects).topology.muteIsSettable();
        default:
            return false;
    }
}

DataSize propertyDataSize(const DriverObjects& objects, std::uint32_t objectID, std::uint32_t scope,
                          std::uint32_t selector) {
    // Builds the complete answer just to learn its size, so size and data follow the same rules.
    // On failure the size is 0; a size of 0 with noErr means an empty list.
    const auto result = answer(objects, takeSnapshot(objects), objectID, scope, selector);
    return DataSize{result.status, result.status == DriverStatus::noErr ? result.size : 0};
}

std::int32_t getPropertyData(const DriverObjects& objects, std::uint32_t objectID, std::uint32_t scope,
                             std::uint32_t selector, std::uint32_t qualifierSize, const void* qualifier,
                             std::uint32_t inSize, std::uint32_t* outSize, void* outData) {
    if (outSize == nullptr) {
        return DriverStatus::illegalOperation;
    }
    const auto result = answer(objects, takeSnapshot(objects), objectID, scope, selector);
    if (result.status != DriverStatus::noErr) {
        return result.status;
    }
    // A larger buffer is accepted, a smaller one is refused whole, with nothing written and
    // *outSize untouched. If the device's owned list grows from 8 to 16 bytes after the size
    // question, a read with the old size ends here.
    if (inSize < result.size) {
        return DriverStatus::badPropertySize;
    }
    *outSize = result.size;
    // An empty list succeeds even with a null data pointer, so this test must precede the one
    // below.
    if (result.size == 0) {
        return DriverStatus::noErr;
    }
    if (outData == nullptr) {
        return DriverStatus::illegalOperation;
    }
    switch (result.kind) {
        case Answer::Kind::bytes:
            std::memcpy(outData, result.bytes.data(), result.size);
            return DriverStatus::noErr;
        // Stores the reference itself in the buffer. It is not released here: ownership passes to
        // the caller, as is usual for string properties of an audio server plug-in.
        case Answer::Kind::text: {
            const cf::StringRef text = cf::stringCreateWithUTF8(result.text);
            std::memcpy(outData, &text, sizeof text);
            return DriverStatus::noErr;
        }
        case Answer::Kind::refused:
            // Reached only with a large enough buffer; by then *outSize already holds the size,
            // although no data follows.
            return DriverStatus::illegalOperation;
        case Answer::Kind::toDecibels:
            // The buffer is both input and output, so the float is read before it is overwritten.
            // The size check above has already made sure that it holds four bytes.
            writeFloat(outData, scalarToDecibels(readFloat(outData)));
            return DriverStatus::noErr;
        case Answer::Kind::toScalar:
            writeFloat(outData, decibelsToScalar(readFloat(outData)));
            return DriverStatus::noErr;
        case Answer::Kind::deviceForUID: {
            const std::uint32_t device = deviceForUID(qualifierSize, qualifier);
            std::memcpy(outData, &device, sizeof device);
            return DriverStatus::noErr;
        }
    }
    return DriverStatus::illegalOperation;
}

std::vector<std::uint32_t> outputControlIDs(const DriverObjects& objects, std::uint32_t scope) {
    return controlIDs(takeSnapshot(objects), scope);
}

std::vector<std::uint32_t> ownedObjectIDs(const DriverObjects& objects, std::uint32_t scope) {
    return deviceOwnedIDs(takeSnapshot(objects), scope);
}

// Asks the same topology questions as isPresent, by kind instead of by id. The input control is
// generic and therefore never available.
bool isControlAvailable(const DriverObjects& objects, const DriverControl& control) {
    switch (control.kind()) {
        case DriverControl::Kind::volume: return takeSnapshot(objects).topology.volumeIsSettable();
        case DriverControl::Kind::mute: return takeSnapshot(objects).topology.muteIsSettable();
        case DriverControl::Kind::generic: return false;
    }
    return false;
}

SpeakerList preferredChannelLayoutSpeakers(const DriverObjects& objects, std::uint32_t scope) {
    const auto& device = *objects.device();
    // Every scope other than input, the global one included, uses the output stream's width.
    const auto& stream = scope == inpt ? device.inputStream() : device.outputStream();
    const auto width = stream->channels();
    // Prefers a named speaker arrangement for this width and falls back to discrete channels where
    // none is defined.
    if (const auto named = SpeakerLayout::speakers(width)) {
        return SpeakerList(named->begin(), named->end());
    }
    return SpeakerLayout::discrete(width);
}

std::optional<std::string> stringPropertyValue(const DriverObjects& objects, std::uint32_t objectID,
                                               std::uint32_t selector) {
    // Skips the presence check: the input control's name is returned here, while getPropertyData
    // refuses it.
    return textValue(objects, objectID, selector);
}

std::optional<std::uint32_t> scalarPropertyValue(const DriverObjects& objects, std::uint32_t objectID,
                                                 std::uint32_t scope, std::uint32_t selector) {
    return numberValue(objects, objectID, scope, selector);
}

float scalarToDecibels(float scalar) noexcept {
    // NaN and both infinities count as silence, so positive infinity gives -96 and not 0 dB.
    // Finite values are limited to 0 through 1.
    float value = std::isfinite(scalar) ? std::clamp(scalar, 0.0F, 1.0F) : 0.0F;
    // The logarithm of zero is minus infinity, so silence returns before the formula.
    if (value == 0.0F) {
        return silenceDecibels;
    }
    const float decibels = 20.0F * std::log10(value);
    // Very small scalars are held at the floor: 0.00001 works out at -100 dB and is returned as
    // -96.
    return decibels <= silenceDecibels ? silenceDecibels : decibels;
}

float decibelsToScalar(float decibels) noexcept {
    // Silence is exactly 0 at or below the floor, where the formula would leave about 0.000016.
    // Values that are not finite end here too, positive infinity included.
    if (!std::isfinite(decibels) || decibels <= silenceDecibels) {
        return 0.0F;
    }
    // Positive decibels are cut to 0 first, so +6 gives full scale, 1.0, while -20 gives 0.1. The
    // outer clamp holds the result in range against rounding.
    return std::clamp(std::pow(10.0F, std::min(decibels, 0.0F) / 20.0F), 0.0F, 1.0F);
}

}  // namespace brume::DriverPropertyTable
