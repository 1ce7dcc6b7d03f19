// PhysicalDeviceFormatDiscovery: every answer read from the HAL and format services at the moment of the call.
#include <Routing/PhysicalDeviceFormatDiscovery.hpp>

#include <Routing/PhysicalDeviceIOError.hpp>

#include <BrumeCore/BrumePrivateDeviceUIDs.hpp>
#include <BrumeCore/BrumeVirtualEndpointUIDs.hpp>

#include <AudioToolbox/AudioFormat.hpp>
#include <CoreFoundation/String.hpp>
#include <Dispatch/Sleep.hpp>
#include <HAL/AudioObject.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace brume::PhysicalDeviceFormatDiscovery {

namespace {

namespace hal = platform::hal;
namespace cf = platform::cf;
namespace at = platform::audiotoolbox;
using hal::AudioObjectPropertyAddress;
using hal::fourCC;

namespace selector {
// Each code is exactly four characters, so the trailing spaces in "dIn ", "uid " and "pft " belong
// to it. address() joins a code with a scope: default devices, names and rates are asked for
// globally, while stream lists, layouts, stereo pairs and controls are asked for per direction.
constexpr auto devices = fourCC("dev#");
constexpr auto translateUID = fourCC("duid");
constexpr auto defaultOutput = fourCC("dOut");
constexpr auto defaultSystemOutput = fourCC("sOut");
constexpr auto defaultInput = fourCC("dIn ");
constexpr auto uid = fourCC("uid ");
constexpr auto name = fourCC("lnam");
constexpr auto manufacturer = fourCC("lmak");
constexpr auto streamConfiguration = fourCC("slay");
constexpr auto nominalRate = fourCC("nsrt");
constexpr auto availableRates = fourCC("nsr#");
constexpr auto preferredLayout = fourCC("srnd");
constexpr auto stereoPair = fourCC("dch2");
constexpr auto streams = fourCC("stm#");
constexpr auto physicalFormat = fourCC("pft ");
constexpr auto volume = fourCC("vmvc");
constexpr auto mute = fourCC("mute");
}  // namespace selector

constexpr std::uint32_t globalScope = fourCC("glob");
// Upper bound for the sum over all buffers of one direction: channelCount accepts 32 and rejects
// 33.
constexpr std::uint32_t maximumChannels = 32;
// Caps the bytes allocated for a size that the HAL or format services report; 65536 itself still
// passes.
constexpr std::uint32_t largestValue = 65536;
// A layout begins with its tag, bitmap and description count, 4 bytes each; the descriptions
// follow, 20 bytes each with the label in front.
constexpr std::uint32_t layoutHeaderBytes = 12;
constexpr std::uint32_t layoutDescriptionBytes = 20;
constexpr std::uint32_t layoutTagUseDescriptions = 0;
constexpr std::uint32_t layoutTagUseBitmap = 0x10000;
constexpr int rateChecks = 50;
constexpr auto rateCheckInterval = std::chrono::milliseconds(10);

constexpr std::uint32_t scopeOf(AudioDirection direction) noexcept {
    return direction == AudioDirection::output ? fourCC("outp") : fourCC("inpt");
}

constexpr AudioObjectPropertyAddress address(std::uint32_t selector, std::uint32_t scope = globalScope) noexcept {
    return {selector, scope, 0};
}

// A fixed-size value, read whole: a short answer counts as a failure.
template <class T>
std::optional<T> readValue(AudioObjectID object, const AudioObjectPropertyAddress& where) {
    T value{};
    std::uint32_t size = sizeof value;
    // size goes in as the room in value and comes back as the bytes written, so 4 bytes for an
    // 8-byte double are refused even though the call succeeded.
    if (hal::AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, &value) != 0 || size != sizeof value) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> readNominalRate(AudioObjectID device) {
    const auto rate = readValue<double>(device, address(selector::nominalRate));
    // Zero, negative, infinite and NaN rates count as no answer: a rate that leaves here is finite
    // and above zero.
    if (!rate || !std::isfinite(*rate) || !(*rate > 0)) {
        return std::nullopt;
    }
    return rate;
}

// The labels of a layout's descriptions, as many as the bytes hold.
std::optional<std::vector<std::uint32_t>> descriptionLabels(const std::vector<std::uint8_t>& bytes, std::uint32_t size) {
    // size is what the last call wrote and may be less than the vector holds. The header has to be
    // complete before the count at offset 8 is read.
    if (size < layoutHeaderBytes || size > bytes.size()) {
        return std::nullopt;
    }
    std::uint32_t described = 0;
    std::memcpy(&described, bytes.data() + 8, sizeof described);
    // The smaller of what fits and what is claimed: 52 bytes hold (52 - 12) / 20 = 2 descriptions,
    // so a claimed count of 6 still gives 2 labels. The division drops a description that is cut
    // off.
    const auto count = std::min((size - layoutHeaderBytes) / layoutDescriptionBytes, described);
    std::vector<std::uint32_t> labels(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Copied instead of cast, because the bytes carry no alignment promise for a 32-bit read.
        // The label of description 1 sits at 12 + 20 = 32.
        std::memcpy(&labels[i], bytes.data() + layoutHeaderBytes + std::size_t{i} * layoutDescriptionBytes,
                    sizeof(std::uint32_t));
    }
    return labels;
}

// The layout that format services give for a tag ('cmpl') or bitmap ('cmpb').
std::optional<std::vector<std::uint32_t>> formatServicesLabels(at::AudioFormatPropertyID property, std::uint32_t specifier) {
    // Two calls: the first tells how many bytes the expanded layout needs, the second fills them.
    // The tag or bitmap travels as the specifier in both.
    std::uint32_t size = 0;
    if (at::AudioFormatGetPropertyInfo(property, sizeof specifier, &specifier, &size) != 0 || size < layoutHeaderBytes ||
        size > largestValue) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(size);
    // size is updated here, so descriptionLabels counts within the bytes really written and not
    // within the allocation.
    if (at::AudioFormatGetProperty(property, sizeof specifier, &specifier, &size, bytes.data()) != 0) {
        return std::nullopt;
    }
    return descriptionLabels(bytes, size);
}

bool isVirtualEndpoint(const std::string& uid) { return BrumeVirtualEndpointUIDs::all().contains(uid); }

// The default-device selectors of a direction, in the order they are written.
std::vector<AudioObjectPropertySelector> defaultSelectors(AudioDirection direction) {
    // Output has two defaults, one for programs and one for system sounds, and both are moved so
    // that they end on the same device.
    if (direction == AudioDirection::output) {
        return {selector::defaultOutput, selector::defaultSystemOutput};
    }
    return {selector::defaultInput};
}

// Stops at the first selector that fails; those written before it keep the new device.
void writeDefaults(AudioDirection direction, AudioObjectID device) {
    for (const auto which : defaultSelectors(direction)) {
        const auto where = address(which);
        const auto status =
            hal::AudioObjectSetPropertyData(hal::systemObject, &where, 0, nullptr, sizeof device, &device);
        if (status != 0) {
            // The status travels in the systemDevice case, which RouteCoordinator::makeActiveRoute
            // recognises and turns into its own message.
            throw PhysicalDeviceIOError::systemDevice(status);
        }
    }
}

// The 4-byte value of an output control that exists and can be set; none otherwise.
std::optional<std::uint32_t> settableControl(AudioObjectID device, std::uint32_t which) {
    // Existence, then settability, then the value: a control that can be read but not set counts
    // as absent, since the engine could not carry a change to it.
    const auto where = address(which, scopeOf(AudioDirection::output));
    if (!hal::AudioObjectHasProperty(device, &where)) {
        return std::nullopt;
    }
    bool settable = false;
    if (hal::AudioObjectIsPropertySettable(device, &where, &settable) != 0 || !settable) {
        return std::nullopt;
    }
    return readValue<std::uint32_t>(device, where);
}

}  // namespace

// Looks the UID up afresh on each call. Object ids are not kept between calls, because a device
// that is unplugged and returns may have another id under the same UID.
std::optional<AudioObjectID> deviceID(const std::string& uid) {
    if (uid.empty()) {
        return std::nullopt;
    }
    // The create call hands over a reference that the caller owns; adopting it releases it on
    // every way out of the function.
    const auto text = cf::Retained<cf::StringRef>::adopt(cf::stringCreateWithUTF8(uid));
    if (text.get() == nullptr) {
        return std::nullopt;
    }
    auto reference = text.get();
    AudioObjectID device = hal::unknownObject;
    // The translation holds addresses, not values: the HAL reads the string through the first
    // pointer and writes the id through the second. The answer therefore arrives in device, and
    // both locals must outlive the call.
    hal::AudioValueTranslation translation{&reference, sizeof reference, &device, sizeof device};
    std::uint32_t size = sizeof translation;
    const auto where = address(selector::translateUID);
    // An unknown UID can come back as a successful call with the unknown object, so the status
    // alone does not decide.
    if (hal::AudioObjectGetPropertyData(hal::systemObject, &where, 0, nullptr, &size, &translation) != 0 ||
        device == hal::unknownObject) {
        return std::nullopt;
    }
    return device;
}

std::optional<std::string> stringProperty(AudioObjectPropertySelector which, AudioObjectID device) {
    // A short answer would leave part of the reference unwritten: never follow it.
    const auto reference = readValue<cf::StringRef>(device, address(which));
    if (!reference || *reference == nullptr) {
        return std::nullopt;
    }
    // A string read from the HAL belongs to the caller, so it is adopted without a further retain
    // and released once the UTF-8 copy is made.
    const auto owned = cf::Retained<cf::StringRef>::adopt(*reference);
    return cf::stringGetUTF8(owned.get());
}

std::optional<AudioDeviceIdentity> identity(AudioObjectID device) {
    if (device == hal::unknownObject) {
        return std::nullopt;
    }
    auto uid = stringProperty(selector::uid, device);
    auto name = stringProperty(selector::name, device);
    auto manufacturer = stringProperty(selector::manufacturer, device);
    // All three strings have to be readable, but just the UID has to be non-empty: it is the key
    // by which deviceID finds the device again.
    if (!uid || !name || !manufacturer || uid->empty()) {
        return std::nullopt;
    }
    return AudioDeviceIdentity(std::move(*uid), std::move(*name), std::move(*manufacturer));
}

// For output this asks for the main default alone, not the one for system sounds, although
// writeDefaults sets both. An unknown object as the default gives none through identity.
std::optional<AudioDeviceIdentity> defaultDevice(AudioDirection direction) {
    const auto which = direction == AudioDirection::output ? selector::defaultOutput : selector::defaultInput;
    const auto device = readValue<AudioObjectID>(hal::systemObject, address(which));
    return device ? identity(*device) : std::nullopt;
}

std::vector<AudioDeviceIdentity> allDevices() {
    const auto where = address(selector::devices);
    std::uint32_t size = 0;
    if (hal::AudioObjectGetPropertyDataSize(hal::systemObject, &where, 0, nullptr, &size) != 0) {
        return {};
    }
    const auto count = std::min<std::uint32_t>(size / sizeof(AudioObjectID), maximumDevices);
    if (count == 0) {
        return {};
    }
    // Prefilled with the unknown object: if a device disappears between the two calls and fewer
    // ids are written, the unused tail is skipped in the loop below.
    std::vector<AudioObjectID> ids(count, hal::unknownObject);
    size = count * static_cast<std::uint32_t>(sizeof(AudioObjectID));
    if (hal::AudioObjectGetPropertyData(hal::systemObject, &where, 0, nullptr, &size, ids.data()) != 0) {
        return {};
    }
    std::vector<AudioDeviceIdentity> found;
    for (const auto id : ids) {
        if (id == hal::unknownObject) {
            continue;
        }
        // A device that goes away while the list is read loses its strings and is left out; the
        // others are still returned.
        if (auto device = identity(id)) {
            found.push_back(std::move(*device));
        }
    }
    return found;
}

// Sums the channels of all buffers in one direction, so buffers of 2 and 6 channels give 8. A
// configuration that cannot be read throws deviceNotFound; one that can be read but lies outside 1
// to 32 channels throws unsupportedFormat.
std::uint32_t channelCount(AudioObjectID device, AudioDirection direction) {
    const auto where = address(selector::streamConfiguration, scopeOf(direction));
    std::uint32_t size = 0;
    if (hal::AudioObjectGetPropertyDataSize(device, &where, 0, nullptr, &size) != 0 ||
        size < hal::audioBufferListByteCount(1) || size > largestValue) {
        throw PhysicalDeviceIOError::deviceNotFound();
    }
    std::vector<std::uint8_t> bytes(size, 0);
    if (hal::AudioObjectGetPropertyData(device, &where, 0, nullptr, &size, bytes.data()) != 0) {
        throw PhysicalDeviceIOError::deviceNotFound();
    }
    std::uint32_t buffers = 0;
    std::memcpy(&buffers, bytes.data(), sizeof buffers);
    // The claimed buffer count is held against the bytes written before the loop uses it for
    // offsets. A device with no stream in this direction can report 0 buffers and is turned away
    // here.
    if (buffers < 1 || buffers > 64 || hal::audioBufferListByteCount(buffers) > size) {
        throw PhysicalDeviceIOError::unsupportedFormat();
    }
    std::uint32_t channels = 0;
    for (std::uint32_t i = 0; i < buffers; ++i) {
        hal::AudioBuffer buffer{};
        // The byte count of a list with i buffers doubles as the offset of buffer i, counted from
        // 0.
        std::memcpy(&buffer, bytes.data() + hal::audioBufferListByteCount(i), sizeof buffer);
        // Checked one buffer at a time, so that no sum can wrap.
        if (buffer.mNumberChannels > maximumChannels || channels + buffer.mNumberChannels > maximumChannels) {
            throw PhysicalDeviceIOError::unsupportedFormat();
        }
        channels += buffer.mNumberChannels;
    }
    // Buffers may be present and still carry no channels.
    if (channels < 1) {
        throw PhysicalDeviceIOError::unsupportedFormat();
    }
    return channels;
}

// Lists what a user may pick: the engine's virtual endpoints and private devices are left out, as
// are devices without usable channels in this direction.
std::vector<AudioDeviceIdentity> devices(AudioDirection direction) {
    std::vector<AudioDeviceIdentity> listed;
    for (auto& device : allDevices()) {
        // A reference into device, which is moved from at the end of the loop body; uid must not
        // be used after that.
        const auto& uid = device.uid();
        if (uid.empty() || isVirtualEndpoint(uid) || BrumePrivateDeviceUIDs::contains(uid)) {
            continue;
        }
        const auto id = deviceID(uid);
        if (!id) {
            continue;
        }
        try {
            // The count itself is not needed, only whether it can be obtained.
            channelCount(*id, direction);
        } catch (const PhysicalDeviceIOError&) {
            continue;  // no usable stream that way
        }
        listed.push_back(std::move(device));
    }
    return listed;
}

double nominalRate(AudioObjectID device) {
    const auto rate = readNominalRate(device);
    if (!rate) {
        throw PhysicalDeviceIOError::unsupportedFormat();
    }
    return *rate;
}

// A missing device throws deviceNotFound before its channels and rate are asked for; a rate or
// width that cannot be used throws unsupportedFormat.
AudioStreamFormat discoverFormat(const std::string& uid, AudioDirection direction) {
    const auto device = deviceID(uid);
    if (!device) {
        throw PhysicalDeviceIOError::deviceNotFound();
    }
    const auto channels = channelCount(*device, direction);
    const auto rate = nominalRate(*device);
    if (channels < 1 || channels > maximumChannels || !std::isfinite(rate) || !(rate > 0)) {
        throw PhysicalDeviceIOError::unsupportedFormat();
    }
    // Just the rate and the channel count come from the device. Planar float32 is the form in
    // which the engine exchanges samples with it.
    return AudioStreamFormat(rate, channels, false, AudioSampleRepresentation::float32);
}

// An empty list stands for a failed read as well as for no rates, and setNominalRate refuses the
// change in both cases.
std::vector<AudioValueRange> availableRates(AudioObjectID device) {
    const auto where = address(selector::availableRates);
    std::uint32_t size = 0;
    if (hal::AudioObjectGetPropertyDataSize(device, &where, 0, nullptr, &size) != 0 || size < sizeof(AudioValueRange)) {
        return {};
    }
    std::vector<AudioValueRange> ranges(size / sizeof(AudioValueRange));
    size = static_cast<std::uint32_t>(ranges.size() * sizeof(AudioValueRange));
    if (hal::AudioObjectGetPropertyData(device, &where, 0, nullptr, &size, ranges.data()) != 0) {
        return {};
    }
    // The list may have shrunk between the calls; without this, zero-filled ranges would stay at
    // the end.
    ranges.resize(std::min<std::size_t>(ranges.size(), size / sizeof(AudioValueRange)));
    return ranges;
}

// True means that the device reads back exactly the requested rate, not merely that it took the
// request.
bool setNominalRate(const std::string& uid, double rate) {
    const auto device = deviceID(uid);
    if (!device) {
        return false;
    }
    if (const auto current = readNominalRate(*device); current && *current == rate) {
        return true;
    }
    const auto ranges = availableRates(*device);
    // Both ends belong to the range, so a fixed rate given as 44100 to 44100 offers 44100 and
    // nothing else.
    const bool offered = std::any_of(ranges.begin(), ranges.end(), [rate](const AudioValueRange& range) {
        return range.mMinimum <= rate && rate <= range.mMaximum;
    });
    if (!offered) {
        return false;
    }
    const auto where = address(selector::nominalRate);
    if (hal::AudioObjectSetPropertyData(*device, &where, 0, nullptr, sizeof rate, &rate) != 0) {
        return false;
    }
    // The device may take a while to switch; give it about half a second.
    for (int check = 0; check < rateChecks; ++check) {
        if (const auto current = readNominalRate(*device); current && *current == rate) {
            return true;
        }
        // Blocks the calling thread, for up to 50 sleeps of 10 ms in total.
        platform::dispatch::sleepFor(rateCheckInterval);
    }
    // The request was accepted but not seen to take effect in time; the device may still switch
    // afterwards.
    return false;
}

// Gives one label per channel, in channel order. The tag at offset 0 selects the form:
// descriptions stored in the bytes, a bitmap at offset 4, or a predefined layout named by the tag.
// Format services expand the last two.
std::optional<std::vector<std::uint32_t>> preferredLayout(AudioObjectID device, AudioDirection direction) {
    const auto where = address(selector::preferredLayout, scopeOf(direction));
    std::uint32_t size = 0;
    if (hal::AudioObjectGetPropertyDataSize(device, &where, 0, nullptr, &size) != 0 || size < layoutHeaderBytes ||
        size > largestValue) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(size, 0);
    // Checked again because the second call may write less than the first one announced, and tag
    // and bitmap are read next.
    if (hal::AudioObjectGetPropertyData(device, &where, 0, nullptr, &size, bytes.data()) != 0 ||
        size < layoutHeaderBytes) {
        return std::nullopt;
    }
    std::uint32_t tag = 0;
    std::uint32_t bitmap = 0;
    std::memcpy(&tag, bytes.data(), sizeof tag);
    std::memcpy(&bitmap, bytes.data() + 4, sizeof bitmap);
    if (tag == layoutTagUseDescriptions) {
        return descriptionLabels(bytes, size);
    }
    if (tag == layoutTagUseBitmap) {
        return formatServicesLabels(at::formatProperty::channelLayoutForBitmap, bitmap);
    }
    return formatServicesLabels(at::formatProperty::channelLayoutForTag, tag);
}

std::optional<Speaker> speaker(std::uint32_t label) {
    switch (label) {
    case 1:
        return Speaker::left;
    case 2:
        return Speaker::right;
    case 3:
        return Speaker::center;
    case 4:
        return Speaker::lfe;
    // Several labels may share a speaker, so a layout with both 5 and 10 names sideLeft twice.
    case 5:
    case 10:
        return Speaker::sideLeft;
    case 6:
    case 11:
        return Speaker::sideRight;
    case 13:
        return Speaker::topFrontLeft;
    case 15:
        return Speaker::topFrontRight;
    case 16:
    case 52:
        return Speaker::topRearLeft;
    case 18:
    case 54:
        return Speaker::topRearRight;
    case 33:
        return Speaker::rearLeft;
    case 34:
        return Speaker::rearRight;
    case 35:
        return Speaker::wideLeft;
    case 36:
        return Speaker::wideRight;
    case 42:
        return Speaker::mono;
    case 49:
        return Speaker::topMiddleLeft;
    case 51:
        return Speaker::topMiddleRight;
    default:
        // A label without a counterpart leaves its channel unnamed; the channel keeps its place in
        // the list.
        return std::nullopt;
    }
}

std::pair<std::uint32_t, std::uint32_t> preferredStereoPair(AudioObjectID device, AudioDirection direction) {
    // Channel numbers count from 1. The prefilled pair also covers an answer that writes only the
    // first number: the second then stays 2.
    std::uint32_t pair[2] = {1, 2};
    std::uint32_t size = sizeof pair;
    const auto where = address(selector::stereoPair, scopeOf(direction));
    if (hal::AudioObjectGetPropertyData(device, &where, 0, nullptr, &size, pair) != 0) {
        return {1, 2};
    }
    return {pair[0], pair[1]};
}

// Builds one entry per hardware channel from the preferred layout, then uses the stereo pair to
// supply a missing left or right. None means that the device or its channels could not be read.
std::optional<SpeakerList> speakers(const std::string& uid, AudioDirection direction) {
    const auto device = deviceID(uid);
    if (!device) {
        return std::nullopt;
    }
    std::uint32_t channels = 0;
    try {
        channels = channelCount(*device, direction);
    } catch (const PhysicalDeviceIOError&) {
        return std::nullopt;
    }
    if (channels < 2) {
        return SpeakerList{Speaker::mono};
    }
    // Without a layout the labels are empty and every channel starts unnamed; labels beyond the
    // channel count are ignored.
    const auto labels = preferredLayout(*device, direction).value_or(std::vector<std::uint32_t>{});
    SpeakerList list(channels);
    for (std::uint32_t i = 0; i < channels && i < labels.size(); ++i) {
        list[i] = speaker(labels[i]);
    }
    const auto holds = [&list](Speaker wanted) { return std::find(list.begin(), list.end(), wanted) != list.end(); };
    if (holds(Speaker::left) && holds(Speaker::right)) {
        return list;
    }
    auto [first, second] = preferredStereoPair(*device, direction);
    // One channel named for both sides would turn the left speaker into the right one and leave no left:
    // such a pair is as good as none.
    if (first == second && first != 0 && !holds(Speaker::left) && !holds(Speaker::right)) {
        first = 1;
        second = 2;
    }
    // With 4 unnamed channels and the pair 3 and 4, entries 2 and 3 become left and right. A
    // number of 0 or above the width names nothing. The right side is tested after the left was
    // written, so a right label overwritten here is placed again below.
    if (first != 0 && first <= channels && !holds(Speaker::left)) {
        list[first - 1] = Speaker::left;
    }
    if (second != 0 && second <= channels && !holds(Speaker::right)) {
        list[second - 1] = Speaker::right;
    }
    return list;
}

// Offers room for one id, so only the first entry of the device's stream list is taken.
std::optional<AudioObjectID> firstStream(AudioObjectID device, AudioDirection direction) {
    const auto stream = readValue<AudioObjectID>(device, address(selector::streams, scopeOf(direction)));
    if (!stream || *stream == hal::unknownObject) {
        return std::nullopt;
    }
    return stream;
}

bool setStreamChannels(std::uint32_t channels, const std::string& uid, AudioDirection direction) {
    const auto device = deviceID(uid);
    if (!device) {
        return false;
    }
    const auto stream = firstStream(*device, direction);
    if (!stream) {
        return false;
    }
    const auto where = address(selector::physicalFormat);
    // Read first and changed in place, so that the rate and the sample flags of the current format
    // are kept.
    auto format = readValue<hal::AudioStreamBasicDescription>(*stream, where);
    if (!format) {
        return false;
    }
    if (format->mChannelsPerFrame == channels) {
        return true;
    }
    format->mChannelsPerFrame = channels;
    // Interleaved samples of 4 bytes with one frame per packet: 6 channels make 24 bytes for both
    // fields. They must change along with the channel count or the format contradicts itself.
    format->mBytesPerFrame = 4 * channels;
    format->mBytesPerPacket = 4 * channels;
    return hal::AudioObjectSetPropertyData(*stream, &where, 0, nullptr, sizeof *format, &*format) == 0;
}

void setDefaultDevice(const std::string& uid, AudioDirection direction, DeviceSelectionMode mode) {
    const auto current = defaultDevice(direction);
    // Leaves early so that the defaults are not rewritten for a device that already holds the
    // place.
    if (current && current->uid() == uid) {
        return;
    }
    // Restoring hands the default back only from a virtual endpoint: a physical default is the user's choice.
    if (mode == DeviceSelectionMode::restore && !(current && isVirtualEndpoint(current->uid()))) {
        return;
    }
    const auto device = deviceID(uid);
    if (!device) {
        throw PhysicalDeviceIOError::deviceNotFound();
    }
    writeDefaults(direction, *device);
}

// Writes without looking at the current default. The same device UID serves input and output; only
// the selectors differ.
void selectVirtualEndpoint(AudioDirection direction) {
    const auto device = deviceID(std::string(BrumeVirtualEndpointUIDs::device));
    if (!device) {
        throw PhysicalDeviceIOError::deviceNotFound();
    }
    writeDefaults(direction, *device);
}

SharedOutputControlState readOutputControls(AudioObjectID device) {
    if (device == hal::unknownObject) {
        return SharedOutputControlState::unavailable;
    }
    // Volume and mute come through the same 4-byte read, so the volume arrives as the raw bits of
    // a float and is copied into one.
    const auto volumeBits = settableControl(device, selector::volume);
    const auto mute = settableControl(device, selector::mute);
    float volume = 1.0F;
    if (volumeBits) {
        std::memcpy(&volume, &*volumeBits, sizeof volume);
        // The finite test comes first because clamp would let NaN through: NaN becomes 1.0, 1.2
        // becomes 1.0 and -0.1 becomes 0.
        volume = std::isfinite(volume) ? std::clamp(volume, 0.0F, 1.0F) : 1.0F;
    }
    // A missing control is reported by its flag; the full volume or unmuted state beside it is
    // just a neutral filling.
    return SharedOutputControlState(volumeBits.has_value(), mute.has_value(), volume, mute.value_or(0) != 0);
}

}  // namespace brume::PhysicalDeviceFormatDiscovery
