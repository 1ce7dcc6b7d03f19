// Simulated physical devices and their streams.
#include "PhysicalDevice.hpp"

#include <Dispatch/Timer.hpp>

#include <cmath>
#include <cstring>

namespace platform::hal::detail {

namespace {

// Keeps the state of a simulated device (rate, buffers per direction, volume, mute) and answers
// property calls from it, while a PhysicalIO object does the I/O. A change follows one path:
// update the state under lock_, release it, reconfigure the I/O if rate or width changed, then
// notify through the server. Streams hold no format of their own; they ask their device on each
// read. create() must finish attaching io_ before the rate or the buffers can change.
constexpr std::size_t inputIndex = 0;
constexpr std::size_t outputIndex = 1;

constexpr std::size_t indexOf(bool input) noexcept { return input ? inputIndex : outputIndex; }

constexpr AudioObjectPropertyAddress global(AudioObjectPropertySelector selector) noexcept {
    return {selector, scope::global, mainElement};
}

// One packet is one interleaved frame of 4-byte floats: 2 channels give 8 bytes per packet, 1
// frame per packet, 8 bytes per frame and 32 bits per channel.
AudioStreamBasicDescription interleavedFloat(double rate, std::uint32_t channels) noexcept {
    using namespace audioserverplugin::formatFlags;
    return {rate, audioserverplugin::linearPCMFormat, isFloat | isPacked, 4 * channels, 1, 4 * channels, channels, 32, 0};
}

std::uint32_t sum(const std::vector<std::uint32_t>& buffers) noexcept {
    std::uint32_t total = 0;
    for (const auto channels : buffers) {
        total += channels;
    }
    return total;
}

template <class T>
LocalValue bytesOf(const T& value) {
    LocalValue result;
    result.bytes.resize(sizeof(T));
    std::memcpy(result.bytes.data(), &value, sizeof(T));
    return result;
}

// Lays out a header with tag, bitmap and count, then one description per label at the offset the
// layout type prescribes. No labels gives a header with count 0.
LocalValue layoutValue(const test::ChannelLayoutValue& layout) {
    const auto count = static_cast<std::uint32_t>(layout.labels.size());
    LocalValue result;
    result.bytes.assign(audioserverplugin::channelLayoutByteCount(count), 0);
    const audioserverplugin::AudioChannelLayout head{layout.tag, layout.bitmap, count};
    std::memcpy(result.bytes.data(), &head, sizeof head);
    for (std::uint32_t i = 0; i < count; ++i) {
        const audioserverplugin::AudioChannelDescription description{layout.labels[i], 0, {0, 0, 0}};
        std::memcpy(result.bytes.data() + audioserverplugin::channelDescriptionOffset(i), &description,
                    sizeof description);
    }
    return result;
}

}  // namespace

// The weak reference keeps a stream from prolonging its device's life; the device in turn stores
// only stream ids.
PhysicalStream::PhysicalStream(AudioObjectID id, std::weak_ptr<PhysicalDevice> device, bool isInput)
    : LocalObject(id), device_(std::move(device)), isInput_(isInput) {}

std::optional<LocalValue> PhysicalStream::value(const AudioObjectPropertyAddress& address) {
    const auto device = device_.lock();
    // A stream answers only while its device still lists its id. Once setStreamBuffers has dropped
    // it, an object someone still holds reports no properties at all.
    if (!device || device->stream(isInput_) != id() || address.mScope != scope::global ||
        address.mElement != mainElement) {
        return std::nullopt;
    }
    switch (address.mSelector) {
    case property::baseClass:
        return LocalValue::word(objectClass::object);
    case property::objectClass:
        return LocalValue::word(objectClass::stream);
    case property::owner:
        return LocalValue::word(device->id());
    case property::streamDirection:
        return LocalValue::word(isInput_ ? 1 : 0);
    // Both formats are the same and span the whole direction: buffers {2, 6} read as one 8-channel
    // format.
    case property::virtualFormat:
    case property::physicalFormat:
        return LocalValue::format(interleavedFloat(device->nominalRate(), device->channels(isInput_)));
    default:
        return std::nullopt;
    }
}

// Streams are made here and not in the constructor because weak_from_this() works only once a
// shared_ptr owns the device.
std::shared_ptr<PhysicalDevice> PhysicalDevice::create(const test::PhysicalDeviceDescription& description) {
    auto& server = Server::shared();
    auto device = std::make_shared<PhysicalDevice>(Private{}, server.allocateID(), description);
    std::vector<std::shared_ptr<PhysicalStream>> streams;
    {
        // makeStreamLocked expects lock_ to be held. The new streams are collected and registered
        // after it is released.
        const std::lock_guard guard{device->lock_};
        for (const bool input : {true, false}) {
            if (auto stream = device->makeStreamLocked(input)) {
                streams.push_back(std::move(stream));
            }
        }
    }
    device->io_ = std::make_shared<PhysicalIO>(
        device->id(), description,
        DeviceIO::Format{description.nominalRate(), description.inputChannels(), description.outputChannels(),
                         description.ioBufferFrames()});
    device->reconfigureIO();
    // The device is registered only once io_ exists, since a rate change arriving through the
    // server would call reconfigureIO, which dereferences io_. Its streams follow, so their owner
    // is already registered.
    server.addObject(device);
    for (auto& stream : streams) {
        server.addObject(std::move(stream));
    }
    return device;
}

// The parameter is moved from first and the other members read description_, so description_ has
// to be declared ahead of them.
PhysicalDevice::PhysicalDevice(Private, AudioObjectID id, test::PhysicalDeviceDescription description)
    : LocalObject(id),
      description_(std::move(description)),
      rate_(description_.nominalRate()),
      buffers_{description_.streamBuffers(scope::input), description_.streamBuffers(scope::output)},
      volume_(description_.volume()),
      mute_(description_.mute()) {}

PhysicalDevice::~PhysicalDevice() {
    // io_ is still null if create() failed before attaching it.
    if (io_) {
        io_->shutdown();
    }
}

// Copies rate and widths under one lock so that they belong together, then calls the I/O object
// with lock_ released. A direction without buffers has width 0.
void PhysicalDevice::reconfigureIO() {
    double rate = 0;
    std::uint32_t input = 0;
    std::uint32_t output = 0;
    {
        const std::lock_guard guard{lock_};
        rate = rate_;
        input = sum(buffers_[inputIndex]);
        output = sum(buffers_[outputIndex]);
    }
    io_->configure(rate, input, output);
}

// The caller holds lock_. Returns null when the direction has no buffers or already has a stream,
// so a stream keeps its id while only its width changes. The id is recorded here, but registering
// the object is left to the caller.
std::shared_ptr<PhysicalStream> PhysicalDevice::makeStreamLocked(bool input) {
    auto& stream = streams_[indexOf(input)];
    if (buffers_[indexOf(input)].empty() || stream != unknownObject) {
        return nullptr;
    }
    stream = Server::shared().allocateID();
    return std::make_shared<PhysicalStream>(stream, weak_from_this(), input);
}

// A device qualifies as default input if it has an input stream; for any other selector the output
// stream decides.
bool PhysicalDevice::canBeDefault(AudioObjectPropertySelector selector) {
    return stream(selector == property::defaultInputDevice) != unknownObject;
}

double PhysicalDevice::nominalRate() const {
    const std::lock_guard guard{lock_};
    return rate_;
}

std::uint32_t PhysicalDevice::channels(bool input) const {
    const std::lock_guard guard{lock_};
    return sum(buffers_[indexOf(input)]);
}

AudioObjectID PhysicalDevice::stream(bool input) const {
    const std::lock_guard guard{lock_};
    return streams_[indexOf(input)];
}

// Runs under lock_, so it reads the members directly: nominalRate(), channels() and stream() would
// take the lock again. The first switch holds properties with scope rules of their own, the second
// those that exist in global scope only.
std::optional<LocalValue> PhysicalDevice::value(const AudioObjectPropertyAddress& address) {
    if (address.mElement != mainElement) {
        return std::nullopt;
    }
    const bool isInput = address.mScope == scope::input;
    const bool isOutput = address.mScope == scope::output;
    const std::lock_guard guard{lock_};
    switch (address.mSelector) {
    case property::streams: {
        if (!isInput && !isOutput && address.mScope != scope::global) {
            return std::nullopt;
        }
        std::vector<AudioObjectID> streams;
        // Global scope lists both directions, input first; input or output scope lists just its
        // own. A direction without a stream yields an empty list, which is still a present
        // property.
        if (streams_[inputIndex] != unknownObject && !isOutput) {
            streams.push_back(streams_[inputIndex]);
        }
        if (streams_[outputIndex] != unknownObject && !isInput) {
            streams.push_back(streams_[outputIndex]);
        }
        return LocalValue::ids(streams);
    }
    case property::streamConfiguration:
        if (!isInput && !isOutput) {
            return std::nullopt;
        }
        // A direction without buffers answers with a list of count 0, not with a missing property.
        return LocalValue::bufferList(buffers_[indexOf(isInput)]);
    case property::preferredChannelLayout: {
        if (!isInput && !isOutput) {
            return std::nullopt;
        }
        const auto& layout = description_.preferredLayout(address.mScope);
        return layout ? std::optional{layoutValue(*layout)} : std::nullopt;
    }
    case property::preferredChannelsForStereo: {
        if (!isInput && !isOutput) {
            return std::nullopt;
        }
        const auto& pair = description_.preferredStereoPair(address.mScope);
        if (!pair) {
            return std::nullopt;
        }
        const std::uint32_t channels[2] = {pair->first, pair->second};
        return bytesOf(channels);
    }
    // Volume and mute exist in output scope only, and only if the description gave the device such
    // a control.
    case property::volumeScalar:
        if (!isOutput || !volume_) {
            return std::nullopt;
        }
        return bytesOf(volume_->value);
    case property::mute:
        if (!isOutput || !mute_) {
            return std::nullopt;
        }
        return LocalValue::word(mute_->value);
    default:
        break;
    }
    if (address.mScope != scope::global) {
        return std::nullopt;
    }
    switch (address.mSelector) {
    case property::baseClass:
        return LocalValue::word(objectClass::object);
    case property::objectClass:
        return LocalValue::word(objectClass::device);
    case property::deviceUID:
        return LocalValue::string(description_.uid());
    case property::name:
        return LocalValue::string(description_.name());
    case property::manufacturer:
        return LocalValue::string(description_.manufacturer());
    case property::nominalSampleRate:
        return LocalValue::float64(rate_);
    case property::availableNominalSampleRates:
        return LocalValue::ranges(description_.availableRates());
    default:
        return std::nullopt;
    }
}

// The scope is not checked here because LocalObject asks value() first, which has already turned
// away a wrong one.
bool PhysicalDevice::settable(const AudioObjectPropertyAddress& address) {
    const std::lock_guard guard{lock_};
    switch (address.mSelector) {
    case property::nominalSampleRate:
        return true;
    case property::volumeScalar:
        return volume_ && volume_->settable;
    case property::mute:
        return mute_ && mute_->settable;
    default:
        return false;
    }
}

// Reached only for selectors that settable() accepts, so what is neither rate nor volume must be
// mute. Volume (float) and mute (32-bit word) are both 4 bytes wide, hence the one size check for
// the two.
OSStatus PhysicalDevice::write(const AudioObjectPropertyAddress& address, std::uint32_t size, const void* data) {
    if (address.mSelector == property::nominalSampleRate) {
        return writeNominalRate(size, data);
    }
    if (size != sizeof(std::uint32_t)) {
        return status::badPropertySize;
    }
    if (address.mSelector == property::volumeScalar) {
        float volume = 0;
        std::memcpy(&volume, data, sizeof volume);
        {
            // Counts property writes even when the value stays the same; a direct setVolume() call
            // is not counted. The block ends before setVolume(), which takes lock_ itself.
            const std::lock_guard guard{lock_};
            ++volumeWrites_;
        }
        setVolume(volume);
    } else {
        std::uint32_t mute = 0;
        std::memcpy(&mute, data, sizeof mute);
        {
            const std::lock_guard guard{lock_};
            ++muteWrites_;
        }
        setMute(mute);
    }
    return status::noError;
}

OSStatus PhysicalDevice::writeNominalRate(std::uint32_t size, const void* data) {
    if (size != sizeof(double)) {
        return status::badPropertySize;
    }
    double rate = 0;
    std::memcpy(&rate, data, sizeof rate);
    bool offered = false;
    for (const auto& range : description_.availableRates()) {
        // Both ends are inclusive, so a range with equal ends offers a single rate: 44100 to 44100
        // accepts 44100 and refuses 48000. A NaN fails both comparisons and is refused.
        offered = offered || (range.mMinimum <= rate && rate <= range.mMaximum);
    }
    if (!offered) {
        return status::illegalOperation;
    }
    {
        // Counts accepted rates whatever the switch kind does next; refused ones have already
        // returned.
        const std::lock_guard guard{lock_};
        ++rateWrites_;
    }
    const auto& rateSwitch = description_.rateSwitch();
    switch (rateSwitch.kind()) {
    case test::RateSwitch::Kind::immediate:
        applyNominalRate(rate);
        break;
    case test::RateSwitch::Kind::delayed: {
        auto& server = Server::shared();
        // The write returns success while the old rate is still in force; the caller learns of the
        // switch from the later notification. The weak reference lets the device go away
        // meanwhile, and the pending switch then does nothing.
        dispatch::scheduleAt(dispatch::Time::now() + rateSwitch.delay(), server.queue(),
                             [device = weak_from_this(), rate] {
                                 if (const auto self = device.lock()) {
                                     self->applyNominalRate(rate);
                                 }
                             });
        break;
    }
    case test::RateSwitch::Kind::never:
        // Reports success although the rate stays as it was and no notification follows.
        break;
    }
    return status::noError;
}

// Goes past the offered rates, the write counter and the rate switch: the rate changes at once.
void PhysicalDevice::setNominalRate(double rate) { applyNominalRate(rate); }

// Setting the current rate again does nothing, so listeners hear only of real changes. The I/O is
// reconfigured before the notifications, so a listener that reacts meets the new rate there too.
// Stream ids are copied under the lock because the notifications run without it.
void PhysicalDevice::applyNominalRate(double rate) {
    std::array<AudioObjectID, 2> streams{};
    {
        const std::lock_guard guard{lock_};
        if (rate_ == rate) {
            return;
        }
        rate_ = rate;
        streams = streams_;
    }
    reconfigureIO();
    auto& server = Server::shared();
    server.notify(id(), {global(property::nominalSampleRate)});
    // The rate is part of the stream formats, so these change along with it.
    for (const auto stream : streams) {
        if (stream != unknownObject) {
            server.notify(stream, {global(property::virtualFormat), global(property::physicalFormat)});
        }
    }
}

// Replaces one direction's buffers and works out what that does to its stream. From {2} to {} the
// stream goes; from {} to {2} a new one appears; from {2} to {2, 2} it stays but widens to 4
// channels; from {2} to {1, 1} the width remains 2 and only the configuration is announced.
void PhysicalDevice::setStreamBuffers(bool input, std::vector<std::uint32_t> buffers) {
    auto& server = Server::shared();
    const auto where = indexOf(input);
    AudioObjectID gone = unknownObject;
    std::shared_ptr<PhysicalStream> added;
    AudioObjectID widened = unknownObject;
    {
        const std::lock_guard guard{lock_};
        const auto oldWidth = sum(buffers_[where]);
        buffers_[where] = std::move(buffers);
        if (buffers_[where].empty()) {
            // Clearing the id makes a later non-empty list create a stream with a new id. If the
            // direction was already empty, gone stays unknownObject and nothing is removed.
            gone = std::exchange(streams_[where], unknownObject);
        } else {
            added = makeStreamLocked(input);
            // Despite its name, widened also covers a narrower stream: any change of total width
            // changes the format.
            if (!added && sum(buffers_[where]) != oldWidth) {
                widened = streams_[where];
            }
        }
    }
    reconfigureIO();
    // The server's objects are brought up to date before the notifications, so a listener that
    // reads the stream list finds objects matching its ids.
    if (added) {
        server.addObject(added);
    }
    if (gone != unknownObject) {
        server.removeObject(gone);
    }
    const auto scope = input ? scope::input : scope::output;
    server.notify(id(), {{property::streamConfiguration, scope, mainElement}});
    if (added || gone != unknownObject) {
        // The global list contains both directions, so it changes together with the scoped one.
        server.notify(id(), {{property::streams, scope, mainElement}, global(property::streams)});
    }
    if (widened != unknownObject) {
        server.notify(widened, {global(property::virtualFormat), global(property::physicalFormat)});
    }
}

// Returns false only if the device has no volume control; an unchanged value returns true without
// a notification. The settable flag is not consulted, so this also moves a control that property
// writes cannot.
bool PhysicalDevice::setVolume(float volume) {
    {
        const std::lock_guard guard{lock_};
        if (!volume_) {
            return false;
        }
        // Compared as stored bits, so that a NaN written twice is one change.
        if (std::memcmp(&volume_->value, &volume, sizeof volume) == 0) {
            return true;
        }
        volume_->value = volume;
    }
    // Sent after lock_ is released, because a listener reading the volume back goes through
    // value(), which takes it.
    Server::shared().notify(id(), {{property::volumeScalar, scope::output, mainElement}});
    return true;
}

// Follows the same rules as setVolume, with a plain integer comparison: writing 1 over 1 is no
// change, but 2 over 1 is stored and announced.
bool PhysicalDevice::setMute(std::uint32_t mute) {
    {
        const std::lock_guard guard{lock_};
        if (!mute_) {
            return false;
        }
        if (mute_->value == mute) {
            return true;
        }
        mute_->value = mute;
    }
    Server::shared().notify(id(), {{property::mute, scope::output, mainElement}});
    return true;
}

// Values and counters are taken under one lock, so they form one consistent snapshot. A control
// the device lacks leaves its field at the default.
test::DeviceControls PhysicalDevice::controls() const {
    const std::lock_guard guard{lock_};
    test::DeviceControls controls;
    if (volume_) {
        controls.volume = volume_->value;
    }
    if (mute_) {
        controls.mute = mute_->value;
    }
    controls.volumeWrites = volumeWrites_;
    controls.muteWrites = muteWrites_;
    controls.nominalRateWrites = rateWrites_;
    return controls;
}

// Takes the streams out of the server and then shuts down the I/O. The device's own registration
// is not touched here. The destructor calls shutdown() again, so that call has to tolerate being
// repeated.
void PhysicalDevice::withdraw() {
    std::array<AudioObjectID, 2> streams{};
    {
        const std::lock_guard guard{lock_};
        streams = streams_;
    }
    auto& server = Server::shared();
    for (const auto stream : streams) {
        server.removeObject(stream);
    }
    io_->shutdown();
}

}  // namespace platform::hal::detail
