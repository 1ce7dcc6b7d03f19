// The HAL output unit: its properties, its preparation and its two real-time paths.
#include "HALOutputUnit.hpp"

#include "Registry.hpp"

#include <samplerate.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace platform::audiotoolbox::detail {

namespace {

namespace flags = audioserverplugin::formatFlags;

// Upper limit for maximumFramesPerSlice, and so for the size of each plane that initialize
// allocates.
constexpr std::uint32_t largestSlice = 16384;

// One value shared by all units in the process. pull writes it into the client planes before each
// callback, so samples that the callback fails to write have a known value: silence by default.
std::atomic<float> poison{0.0f};

// The unit whose input callback runs on this thread now; AudioUnitRender(bus 1) is valid only for it.
thread_local const HALOutputUnit* activeInputUnit __attribute__((tls_model("initial-exec"))) = nullptr;

struct Place {
    AudioUnitScope scope;
    AudioUnitElement element;
};

// Where each property lives; the first mismatch decides between a bad scope and a bad element.
OSStatus checkPlace(AudioUnitScope scope, AudioUnitElement element, std::initializer_list<Place> places) {
    // Remembers whether any listed place had the right scope. For enableIO, output scope with
    // element 1 gives invalidElement, while global scope with element 0 gives invalidScope.
    bool scopeSeen = false;
    for (const auto& place : places) {
        if (place.scope == scope) {
            scopeSeen = true;
            if (place.element == element) {
                return status::noError;
            }
        }
    }
    return scopeSeen ? status::invalidElement : status::invalidScope;
}

// Decides which ids exist at all, then where each may be used. The property methods call it first,
// so their default branches can take the remaining id to be maximumFramesPerSlice.
OSStatus checkAddress(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element) {
    using namespace unitProperty;
    switch (id) {
    case enableIO:
        return checkPlace(scope, element, {{unitScope::output, 0}, {unitScope::input, 1}});
    case currentDevice:
    case setInputCallback:
    case maximumFramesPerSlice:
        return checkPlace(scope, element, {{unitScope::global, 0}});
    case streamFormat:
        return checkPlace(scope, element,
                          {{unitScope::input, 0}, {unitScope::output, 1}, {unitScope::output, 0}, {unitScope::input, 1}});
    case channelMap:
        return checkPlace(scope, element, {{unitScope::output, 1}});
    case setRenderCallback:
        return checkPlace(scope, element, {{unitScope::input, 0}});
    default:
        return status::invalidProperty;
    }
}

// The client side of the unit: input scope element 0 feeds the output, output scope element 1 gives input.
bool isClientSide(AudioUnitScope scope, AudioUnitElement element) {
    return (scope == unitScope::input && element == 0) || (scope == unitScope::output && element == 1);
}

// Interleaved frames hold all channels, so stereo has 4 * 2 = 8 bytes per frame. Otherwise each
// buffer holds one channel and a frame is 4 bytes for any count.
AudioStreamBasicDescription floatFormat(double rate, std::uint32_t channels, bool interleaved) {
    if (interleaved) {
        return {rate, audioserverplugin::linearPCMFormat, flags::isFloat | flags::isPacked, 4 * channels, 1, 4 * channels,
                channels, 32, 0};
    }
    return {rate, audioserverplugin::linearPCMFormat, flags::isFloat | flags::isPacked | flags::isNonInterleaved, 4, 1, 4,
            channels, 32, 0};
}

// The client side must use one native-endian 32-bit float buffer per channel, because pull and
// render treat each mData as a plain float plane. The channel limit also keeps indexes into map_
// in range.
bool isClientFormat(const AudioStreamBasicDescription& f) {
    return f.mFormatID == audioserverplugin::linearPCMFormat && (f.mFormatFlags & flags::isFloat) != 0 &&
           (f.mFormatFlags & flags::isNonInterleaved) != 0 && (f.mFormatFlags & flags::isBigEndian) == 0 &&
           (f.mFormatFlags & flags::isSignedInteger) == 0 && f.mBitsPerChannel == 32 && f.mBytesPerFrame == 4 &&
           f.mBytesPerPacket == 4 && f.mFramesPerPacket == 1 && f.mChannelsPerFrame >= 1 &&
           f.mChannelsPerFrame <= hal::maximumDeviceIOChannels && std::isfinite(f.mSampleRate) && f.mSampleRate > 0;
}

template <class T>
OSStatus answer(const T& value, void* data, std::uint32_t& size) {
    if (size < sizeof(T)) {
        return status::invalidPropertySize;
    }
    std::memcpy(data, &value, sizeof(T));
    size = sizeof(T);
    return status::noError;
}

// The size must match exactly, and a mismatch leaves value untouched. data itself is not tested
// for null.
template <class T>
bool take(const void* data, std::uint32_t size, T& value) {
    if (size != sizeof(T)) {
        return false;
    }
    std::memcpy(&value, data, sizeof(T));
    return true;
}

}  // namespace

void setRenderPoison(float value) noexcept { poison.store(value, std::memory_order_relaxed); }

// Pairs the description with a factory that makes a new unit on each call.
ComponentRecord halOutputUnitRecord() {
    ComponentRecord record;
    record.description = {componentType::output, componentSubType::halOutput, componentManufacturer::platform, 0, 0};
    record.version = 0x10000;
    record.name = "HAL Output";
    record.factory = [] { return std::make_unique<HALOutputUnit>(); };
    return record;
}

HALOutputUnit::HALOutputUnit() = default;

// stop comes first so that the device's I/O no longer has this unit joined when its converter and
// buffers go. uninitialize stops again, which then does nothing.
HALOutputUnit::~HALOutputUnit() {
    stop();
    uninitialize();
}

hal::DeviceIO::Role HALOutputUnit::role() const noexcept {
    return side_ == inputSide ? hal::DeviceIO::Role::input : hal::DeviceIO::Role::output;
}

// Read afresh from the device on each call, so it follows a change of rate or channels. With no
// such device, interleaved stereo at 44100 stands in so that a format can still be reported.
AudioStreamBasicDescription HALOutputUnit::deviceFormat(Side side) const {
    const auto io = hal::DeviceIO::of(device_);
    if (!io) {
        return floatFormat(44100, 2, true);
    }
    const auto format = io->format();
    return floatFormat(format.rate, side == inputSide ? format.inputChannels : format.outputChannels, true);
}

AudioStreamBasicDescription HALOutputUnit::clientFormat(Side side) const {
    if (clientFormats_[side]) {
        return *clientFormats_[side];
    }
    // Until set, the client side follows the device.
    const auto device = deviceFormat(side);
    // A device with no channels on this side would give a format of zero channels, so at least one
    // is reported. initialize still refuses to run on a side without a stream.
    return floatFormat(device.mSampleRate, std::max<std::uint32_t>(device.mChannelsPerFrame, 1), false);
}

// Indexed by client input channel, with the device channel as the value. Until a map is set, this
// builds the identity for the client's width: three channels give 0, 1, 2.
std::vector<std::int32_t> HALOutputUnit::currentChannelMap() const {
    if (!channelMap_.empty()) {
        return channelMap_;
    }
    std::vector<std::int32_t> identity(clientFormat(inputSide).mChannelsPerFrame);
    for (std::size_t i = 0; i < identity.size(); ++i) {
        identity[i] = static_cast<std::int32_t>(i);
    }
    return identity;
}

OSStatus HALOutputUnit::getPropertyInfo(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                                        std::uint32_t& size, bool& writable) {
    if (const auto placed = checkAddress(id, scope, element); placed != status::noError) {
        return placed;
    }
    writable = true;
    switch (id) {
    case unitProperty::streamFormat:
        size = sizeof(AudioStreamBasicDescription);
        // The device side only reports what the hardware does; the client side is the one a host
        // may choose.
        writable = isClientSide(scope, element);
        break;
    case unitProperty::channelMap:
        size = static_cast<std::uint32_t>(currentChannelMap().size() * sizeof(std::int32_t));
        break;
    case unitProperty::setRenderCallback:
    case unitProperty::setInputCallback:
        size = sizeof(AURenderCallbackStruct);
        break;
    default:
        size = sizeof(std::uint32_t);
        break;
    }
    return status::noError;
}

OSStatus HALOutputUnit::getProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, void* data,
                                    std::uint32_t& size) {
    if (const auto placed = checkAddress(id, scope, element); placed != status::noError) {
        return placed;
    }
    switch (id) {
    case unitProperty::enableIO:
        return answer(std::uint32_t{enabled_[element] ? 1u : 0u}, data, size);
    case unitProperty::currentDevice:
        return answer(device_, data, size);
    case unitProperty::streamFormat: {
        // Element 1 is the input path and element 0 the output path, in either scope; the scope
        // then tells client side from device side.
        const auto side = element == 1 ? inputSide : outputSide;
        return answer(isClientSide(scope, element) ? clientFormat(side) : deviceFormat(side), data, size);
    }
    case unitProperty::channelMap: {
        const auto map = currentChannelMap();
        const auto bytes = static_cast<std::uint32_t>(map.size() * sizeof(std::int32_t));
        // The map's length varies, so answer can't serve here. size must hold the whole map, and a
        // short buffer gets nothing rather than a part.
        if (size < bytes) {
            return status::invalidPropertySize;
        }
        std::memcpy(data, map.data(), bytes);
        size = bytes;
        return status::noError;
    }
    case unitProperty::setRenderCallback:
        return answer(renderCallback_, data, size);
    case unitProperty::setInputCallback:
        return answer(inputCallback_, data, size);
    default:
        return answer(maximumFrames_, data, size);
    }
}

OSStatus HALOutputUnit::setProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                                    const void* data, std::uint32_t size) {
    if (const auto placed = checkAddress(id, scope, element); placed != status::noError) {
        return placed;
    }
    if (id == unitProperty::streamFormat && !isClientSide(scope, element)) {
        return status::propertyNotWritable;
    }
    const bool isCallback = id == unitProperty::setRenderCallback || id == unitProperty::setInputCallback;
    // The device, formats, map and slice size shape what Initialize made; callbacks only wait for a stop.
    if (isCallback ? started_ : initialized_) {
        return status::cannotDoInCurrentContext;
    }
    switch (id) {
    case unitProperty::enableIO: {
        std::uint32_t value = 0;
        if (!take(data, size, value)) {
            return status::invalidPropertySize;
        }
        if (value > 1) {
            return status::invalidPropertyValue;
        }
        // The element is used directly as the index, so the Side values must agree with the
        // elements: outputSide is 0 and inputSide is 1. Enabling both is accepted here and refused
        // by initialize.
        enabled_[element] = value == 1;
        return status::noError;
    }
    case unitProperty::currentDevice: {
        hal::AudioObjectID device = 0;
        if (!take(data, size, device)) {
            return status::invalidPropertySize;
        }
        const auto io = hal::DeviceIO::of(device);
        // An id without a present device is refused and the old choice stays. The device may still
        // vanish later, so initialize looks again.
        if (!io || !io->isPresent()) {
            return status::noSuchDevice;
        }
        device_ = device;
        return status::noError;
    }
    case unitProperty::streamFormat: {
        AudioStreamBasicDescription format{};
        if (!take(data, size, format)) {
            return status::invalidPropertySize;
        }
        if (!isClientFormat(format)) {
            return status::formatNotSupported;
        }
        // Once set, the format no longer follows the device. Whether it suits the device's rate is
        // judged by initialize, since the device may still be changed before then.
        clientFormats_[element == 1 ? inputSide : outputSide] = format;
        return status::noError;
    }
    case unitProperty::channelMap: {
        const auto count = size / sizeof(std::int32_t);
        // The byte size must be a whole number of entries, at least one and no more than map_ can
        // hold.
        if (size % sizeof(std::int32_t) != 0 || count == 0 || count > hal::maximumDeviceIOChannels) {
            return status::invalidPropertySize;
        }
        std::vector<std::int32_t> map(count);
        std::memcpy(map.data(), data, size);
        // -1 stands for a silent channel, so only lower values are refused. An entry beyond the
        // device's width is accepted, and render fills that channel with silence.
        if (std::any_of(map.begin(), map.end(), [](std::int32_t channel) { return channel < -1; })) {
            return status::invalidPropertyValue;
        }
        channelMap_ = std::move(map);
        return status::noError;
    }
    case unitProperty::setRenderCallback:
    case unitProperty::setInputCallback: {
        AURenderCallbackStruct callback{};
        if (!take(data, size, callback)) {
            return status::invalidPropertySize;
        }
        (id == unitProperty::setRenderCallback ? renderCallback_ : inputCallback_) = callback;
        return status::noError;
    }
    default: {
        std::uint32_t frames = 0;
        if (!take(data, size, frames)) {
            return status::invalidPropertySize;
        }
        if (frames == 0 || frames > largestSlice) {
            return status::invalidPropertyValue;
        }
        maximumFrames_ = frames;
        return status::noError;
    }
    }
}

// Fixes one direction, takes the formats as they are now and allocates the buffers for the I/O
// thread. Each later setProperty but those for callbacks is refused until uninitialize, which
// keeps these copies true.
OSStatus HALOutputUnit::initialize() {
    if (initialized_) {
        return status::noError;
    }
    if (enabled_[outputSide] == enabled_[inputSide]) {
        return status::failedInitialization;  // exactly one direction
    }
    const auto side = enabled_[inputSide] ? inputSide : outputSide;
    auto io = hal::DeviceIO::of(device_);
    if (!io || !io->isPresent()) {
        return status::noSuchDevice;
    }
    const auto device = io->format();
    if ((side == inputSide ? device.inputChannels : device.outputChannels) == 0) {
        return status::failedInitialization;  // no stream that way
    }
    const auto client = clientFormat(side);
    // Input has no converter, so the client must take the device's rate. Output may differ, as
    // deviceOutput converts it.
    if (side == inputSide && client.mSampleRate != device.rate) {
        return status::formatNotSupported;
    }
    const auto channels = client.mChannelsPerFrame;
    if (side == outputSide) {
        int error = 0;
        // Made for output even when the rates are equal now, because deviceOutput compares them in
        // each cycle and the device's rate may change while running. Creating it later would mean
        // allocating on the I/O thread. This is also the last step that can return an error, so no
        // later return leaves a converter behind.
        converter_ = src_callback_new(&HALOutputUnit::supply, SRC_LINEAR, static_cast<int>(channels), &error, this);
        if (converter_ == nullptr) {
            return status::failedInitialization;
        }
        // One pull holds at most maximumFrames_, whereas the output must hold a whole device
        // block, because deviceOutput reads the block in a single call.
        converterInput_.assign(std::size_t{channels} * maximumFrames_, 0.0f);
        converterOutput_.assign(std::size_t{channels} * hal::maximumDeviceIOFrames, 0.0f);
    }
    clientStorage_.assign(std::size_t{channels} * maximumFrames_, 0.0f);
    listStorage_.assign(hal::audioBufferListByteCount(channels), 0);
    list_ = reinterpret_cast<AudioBufferList*>(listStorage_.data());
    const auto map = currentChannelMap();
    // Copied into a fixed table that render can index without a size check. Client channels beyond
    // the map's end take the device channel of the same number: with the map {1, -1}, channel 0
    // takes device channel 1, channel 1 is silent and channel 2 takes device channel 2.
    for (std::uint32_t c = 0; c < hal::maximumDeviceIOChannels; ++c) {
        map_[c] = c < map.size() ? map[c] : static_cast<std::int32_t>(c);
    }
    io_ = std::move(io);
    side_ = side;
    clientChannels_ = channels;
    clientRate_ = client.mSampleRate;
    initialized_ = true;
    return status::noError;
}

// Stops first, since the I/O methods use the converter, the buffers and list_ dropped below. The
// host's settings are kept for the next initialize.
OSStatus HALOutputUnit::uninitialize() {
    stop();
    if (!initialized_) {
        return status::noError;
    }
    if (converter_ != nullptr) {
        src_delete(converter_);
        converter_ = nullptr;
    }
    converterInput_ = {};
    converterOutput_ = {};
    clientStorage_ = {};
    listStorage_ = {};
    list_ = nullptr;
    io_.reset();
    initialized_ = false;
    return status::noError;
}

OSStatus HALOutputUnit::start() {
    if (!initialized_) {
        return status::uninitialized;
    }
    if (started_) {
        return status::noError;
    }
    // Clears what the converter remembers of the last run, so that its tail is not heard in this
    // one. This and the counters must be reset before join, after which the I/O thread may already
    // be calling.
    if (converter_ != nullptr) {
        src_reset(converter_);
    }
    clientSampleTime_ = 0;
    clientDue_ = 0;
    clientPulled_ = 0;
    // If joining fails, started_ stays false, so stop won't leave a device that was never joined.
    if (const auto joined = io_->join(*this, role()); joined != status::noError) {
        return joined;
    }
    started_ = true;
    return status::noError;
}

OSStatus HALOutputUnit::stop() {
    if (started_) {
        // role depends on side_ and the call goes through io_; both are set by initialize, and io_
        // is dropped only after uninitialize has stopped the unit.
        io_->leave(*this, role());
        started_ = false;
    }
    return status::noError;
}

// --- the I/O thread

float* HALOutputUnit::clientPlane(std::uint32_t channel) noexcept {
    // Planes lie maximumFrames_ samples apart, so a caller may use at most that many frames of
    // each.
    return clientStorage_.data() + std::size_t{channel} * maximumFrames_;
}

// Asks the client for one slice and leaves one pointer per channel in sources_, null meaning
// silence. frames must not exceed maximumFrames_, and cycle_ must be set, as it is while
// deviceOutput runs. The pointers are good only until the next pull.
void HALOutputUnit::pull(std::uint32_t frames) noexcept {
    const float fill = poison.load(std::memory_order_relaxed);
    list_->mNumberBuffers = clientChannels_;
    for (std::uint32_t c = 0; c < clientChannels_; ++c) {
        std::fill_n(clientPlane(c), frames, fill);
        // Filled in again for each pull, because the last callback may have redirected a buffer or
        // changed its size.
        list_->mBuffers[c] = {1, frames * 4, clientPlane(c)};
    }
    AudioTimeStamp stamp{};
    stamp.mSampleTime = clientSampleTime_;
    stamp.mHostTime = cycle_->hostTime;
    stamp.mRateScalar = 1;
    stamp.mFlags = timeStampFlags::sampleTimeValid | timeStampFlags::hostTimeValid;
    AudioUnitRenderActionFlags actionFlags = 0;
    const auto rendered = renderCallback_.inputProc(renderCallback_.inputProcRefCon, &actionFlags, &stamp, 0, frames, list_);
    // Both counts advance even if the callback fails: the slice then plays as silence, but its
    // time has still passed.
    clientSampleTime_ += frames;
    clientPulled_ += frames;
    // The callback may point the buffers elsewhere; what it left unusable plays as silence.
    const bool usable = rendered == status::noError && list_->mNumberBuffers == clientChannels_;
    for (std::uint32_t c = 0; c < clientChannels_; ++c) {
        const auto& buffer = list_->mBuffers[c];
        // Judged channel by channel, so one null or short buffer silences only itself, while an
        // error or a wrong buffer count silences them all.
        sources_[c] = usable && buffer.mData != nullptr && buffer.mDataByteSize >= frames * 4
                          ? static_cast<const float*>(buffer.mData)
                          : nullptr;
    }
}

// libsamplerate calls this from within src_callback_read when it needs more input. It pulls one
// slice from the client and interleaves it, since the converter takes all channels in a single
// buffer.
long HALOutputUnit::supply(void* unit, float** data) {
    auto& self = *static_cast<HALOutputUnit*>(unit);
    // Enough client frames to cover the device block, counted over the whole run so that the pulls per
    // block stay within one frame of the exact ratio.
    const auto due = static_cast<std::int64_t>(std::ceil(self.clientDue_ - 1e-9L)) -
                     static_cast<std::int64_t>(self.clientPulled_);
    // With the client at 44100, the device at 48000 and blocks of 512, the due count grows by
    // 470.4: the first pull takes 471 frames, and the second takes 941 - 471 = 470. A maximum of
    // 256 would split the first into 256 and 215. At least 1 frame is given, because returning 0
    // tells libsamplerate that its input has ended.
    const auto frames = static_cast<std::uint32_t>(std::clamp<std::int64_t>(due, 1, self.maximumFrames_));
    self.pull(frames);
    const auto channels = self.clientChannels_;
    float* const interleaved = self.converterInput_.data();
    for (std::uint32_t c = 0; c < channels; ++c) {
        const float* source = self.sources_[c];
        for (std::uint32_t i = 0; i < frames; ++i) {
            interleaved[std::size_t{i} * channels + c] = source != nullptr ? source[i] : 0.0f;
        }
    }
    *data = interleaved;
    return frames;
}

// Adds this unit's sound to the device's mix rather than overwriting it, so what is already there
// is kept. Client and device channels are paired by number; the surplus on either side is left
// out. The channel map plays no part in output.
void HALOutputUnit::deviceOutput(const hal::DeviceIOCycle& cycle, float* const* mix, std::uint32_t channels) noexcept {
    if (renderCallback_.inputProc == nullptr) {
        return;
    }
    cycle_ = &cycle;
    const auto shared = std::min(clientChannels_, channels);
    const auto frames = cycle.frames;
    // At equal rates the converter is bypassed and the slices are added straight from the client's
    // planes. With a maximum of 512, a block of 1200 frames is pulled as 512, 512 and 176.
    if (cycle.rate == clientRate_) {
        for (std::uint32_t offset = 0; offset < frames;) {
            const auto slice = std::min(frames - offset, maximumFrames_);
            pull(slice);
            for (std::uint32_t c = 0; c < shared; ++c) {
                if (const float* source = sources_[c]) {
                    float* const destination = mix[c] + offset;
                    for (std::uint32_t i = 0; i < slice; ++i) {
                        destination[i] += source[i];
                    }
                }
            }
            offset += slice;
        }
        // Keeps the converter's count in step, should the rates part later.
        clientDue_ = static_cast<long double>(clientPulled_);
    } else {
        // Advances by the client frames that this block is worth, fractions included, so rounding
        // in one block is made up in the next. It must come before the read, during which supply
        // uses it.
        clientDue_ += static_cast<long double>(frames) * static_cast<long double>(clientRate_) /
                      static_cast<long double>(cycle.rate);
        // The ratio is output rate over input rate, so from 44100 to 48000 it is about 1.088.
        const long made = src_callback_read(converter_, cycle.rate / clientRate_, frames, converterOutput_.data());
        // The converter may make fewer frames than asked. Only those made are added, and a
        // negative result counts as none, so the rest of the mix is left alone.
        const auto got = static_cast<std::uint32_t>(std::max(made, 0l));
        const float* const converted = converterOutput_.data();
        for (std::uint32_t c = 0; c < shared; ++c) {
            for (std::uint32_t i = 0; i < got; ++i) {
                mix[c][i] += converted[std::size_t{i} * clientChannels_ + c];
            }
        }
    }
    // The cycle belongs to the caller and is not kept past this call.
    cycle_ = nullptr;
}

// Hands the device's input to the client in slices. The callback gets no data, only a notice; it
// fetches the samples by calling render for bus 1, which reads the planes, width, offset and slice
// length stored here.
void HALOutputUnit::deviceInput(const hal::DeviceIOCycle& cycle, const float* const* planes,
                                std::uint32_t channels) noexcept {
    if (inputCallback_.inputProc == nullptr) {
        return;
    }
    inputPlanes_ = planes;
    inputWidth_ = channels;
    for (std::uint32_t offset = 0; offset < cycle.frames;) {
        const auto slice = std::min(cycle.frames - offset, maximumFrames_);
        // With a block of 1024 and a maximum of 512, the callback runs twice, at offsets 0 and
        // 512. The sample time moves on by the offset, while the host time stays that of the whole
        // cycle.
        inputOffset_ = offset;
        inputFrames_ = slice;
        AudioTimeStamp stamp{};
        stamp.mSampleTime = cycle.sampleTime + offset;
        stamp.mHostTime = cycle.hostTime;
        stamp.mRateScalar = 1;
        stamp.mFlags = timeStampFlags::sampleTimeValid | timeStampFlags::hostTimeValid;
        AudioUnitRenderActionFlags actionFlags = 0;
        // Set just around the callback. It is per thread, so a render call from another thread, or
        // for another unit, does not match and is refused.
        activeInputUnit = this;
        inputCallback_.inputProc(inputCallback_.inputProcRefCon, &actionFlags, &stamp, 1, slice, nullptr);
        activeInputUnit = nullptr;
        offset += slice;
    }
    inputPlanes_ = nullptr;
}

// Copies the current input slice into the client's buffers, with channels chosen by map_. It keeps
// no reading position, so a second call in the same callback gives the same samples again, from
// the start of the slice.
OSStatus HALOutputUnit::render(AudioUnitRenderActionFlags*, const AudioTimeStamp*, std::uint32_t bus,
                               std::uint32_t frames, AudioBufferList* data) noexcept {
    if (activeInputUnit != this) {
        return status::cannotDoInCurrentContext;
    }
    if (bus != 1) {
        return status::invalidElement;
    }
    // inputFrames_ is the slice announced to the callback. As it never exceeds maximumFrames_,
    // this bound also keeps the copy within the unit's own planes.
    if (frames > inputFrames_) {
        return status::tooManyFramesToProcess;
    }
    if (frames == 0 || data == nullptr || data->mNumberBuffers != clientChannels_) {
        return status::parameterError;
    }
    // All buffers are checked before any is written, so a refused call changes nothing. The size
    // counts even where mData is null.
    for (std::uint32_t c = 0; c < clientChannels_; ++c) {
        if (data->mBuffers[c].mDataByteSize < frames * 4) {
            return status::parameterError;
        }
    }
    for (std::uint32_t c = 0; c < clientChannels_; ++c) {
        auto& buffer = data->mBuffers[c];
        if (buffer.mData == nullptr) {
            // The lent plane is shared by later calls, so its contents last only until the unit
            // next writes there.
            buffer.mData = clientPlane(c);  // the caller asked for the unit's own buffers
        }
        auto* const destination = static_cast<float*>(buffer.mData);
        const auto source = map_[c];
        // A negative entry fails the first test before the cast could turn it into a huge index.
        // Entries at or past the device's width fail the second, and both cases give silence.
        if (source >= 0 && static_cast<std::uint32_t>(source) < inputWidth_) {
            std::copy_n(inputPlanes_[source] + inputOffset_, frames, destination);
        } else {
            std::fill_n(destination, frames, 0.0f);
        }
        buffer.mNumberChannels = 1;
        buffer.mDataByteSize = frames * 4;
    }
    return status::noError;
}

}  // namespace platform::audiotoolbox::detail
