// The effect unit base: its property table, parameters, ClassInfo, preparation and the render path.
#include <AudioToolbox/EffectUnit.hpp>

#include <CoreFoundation/Dictionary.hpp>
#include <CoreFoundation/Number.hpp>
#include <CoreFoundation/String.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

namespace platform::audiotoolbox {

namespace {

namespace flags = audioserverplugin::formatFlags;

// Both stream formats start at this rate and keep it until a host sets streamFormat.
constexpr double defaultRate = 44100;

// Each channel has its own buffer, so the byte counts per frame and per packet describe one
// channel and stay 4 whatever the channel count.
AudioStreamBasicDescription floatFormat(double rate, std::uint32_t channels) {
    return {rate, audioserverplugin::linearPCMFormat, flags::isFloat | flags::isPacked | flags::isNonInterleaved,
            4, 1, 4, channels, 32, 0};
}

// 32-bit float linear PCM, native endian, one channel per buffer, at a finite positive rate.
bool isEffectFormat(const AudioStreamBasicDescription& f) {
    // isPacked is not demanded: 32-bit samples in 4-byte frames leave no room for padding, so the
    // flag would change nothing.
    const auto wanted = flags::isFloat | flags::isNonInterleaved;
    const auto refused = flags::isBigEndian | flags::isSignedInteger;
    return f.mFormatID == audioserverplugin::linearPCMFormat && (f.mFormatFlags & wanted) == wanted &&
           (f.mFormatFlags & refused) == 0 && f.mBitsPerChannel == 32 && f.mBytesPerFrame == 4 &&
           f.mBytesPerPacket == 4 && f.mFramesPerPacket == 1 && std::isfinite(f.mSampleRate) && f.mSampleRate > 0;
}

// On entry size is the room the caller offers, on success the bytes written. A larger buffer is
// accepted; a smaller one is refused with data and size untouched.
template <class T>
OSStatus answer(const T& value, void* data, std::uint32_t& size) {
    if (size < sizeof(T)) {
        return status::invalidPropertySize;
    }
    std::memcpy(data, &value, sizeof(T));
    size = sizeof(T);
    return status::noError;
}

// Unlike answer, this wants the exact size. On failure value keeps what it held, so a caller may
// pass a member directly and lose nothing when the input is refused.
template <class T>
bool take(const void* data, std::uint32_t size, T& value) {
    if (size != sizeof(T) || data == nullptr) {
        return false;
    }
    std::memcpy(&value, data, sizeof(T));
    return true;
}

// Gives nullopt for a value that is not a number. restore compares the result directly with an
// expected integer, and nullopt equals no integer, so a wrongly typed field fails the same test as
// a wrong value.
std::optional<std::int64_t> integerIn(cf::DictionaryRef dictionary, std::string_view key) {
    const auto value = cf::dictionaryGetValue(dictionary, key);
    if (cf::getTypeID(value) != cf::numberGetTypeID()) {
        return std::nullopt;
    }
    return cf::numberGetInt64(static_cast<cf::NumberRef>(value));
}

// A parameter id written as its decimal text, nothing else.
std::optional<AudioUnitParameterID> parameterID(const std::string& text) {
    AudioUnitParameterID id = 0;
    const auto* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, id);
    // from_chars stops at the first character it can't use, so "12a" ends before the end and is
    // refused, as is a number too large for the type. "07" is refused too: each id has one
    // spelling, so two different keys can't name the same parameter.
    if (text.empty() || error != std::errc{} || at != end || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    return id;
}

}  // namespace

// parameters_ is sized from traits_ after the argument has been moved into it, so traits_ must be
// declared before parameters_ in the class. From here on, index i means the same parameter in both
// arrays.
EffectUnit::EffectUnit(EffectTraits traits)
    : traits_(std::move(traits)), parameters_(std::make_unique<std::atomic<float>[]>(traits_.parameters.size())) {
    for (std::size_t i = 0; i < traits_.parameters.size(); ++i) {
        parameters_[i].store(traits_.parameters[i].defaultValue, std::memory_order_relaxed);
    }
    // Stereo is preferred and the first declared count is the fallback: {6, 2} starts with 2
    // channels, {1, 6} with 1, and an empty list with 2.
    std::uint32_t width = 2;
    if (!traits_.channelCounts.empty() && !declares(2)) {
        width = traits_.channelCounts.front();
    }
    formats_[0] = formats_[1] = floatFormat(defaultRate, width);
}

// Calls release and not uninitialize, so the unprepare hook does not run here. A virtual call from
// a base destructor would no longer reach a derived class in any case.
EffectUnit::~EffectUnit() { release(); }

// An empty list means no restriction beyond the range from 1 to largestChannelCount. A list that
// is not empty is exhaustive.
bool EffectUnit::declares(std::uint32_t channels) const noexcept {
    if (traits_.channelCounts.empty()) {
        return channels >= 1 && channels <= largestChannelCount;
    }
    return std::find(traits_.channelCounts.begin(), traits_.channelCounts.end(), channels) != traits_.channelCounts.end();
}

// Gatekeeper for the three property methods. It reports an unknown id first, then a wrong scope,
// then a wrong element. The switches that follow rely on it: their default branches can take
// whatever id is left to be one of the two ClassInfo ids. A new property must be added here as
// well as there.
OSStatus EffectUnit::checkPlace(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element) const {
    switch (id) {
    case unitProperty::streamFormat:
        if (scope != unitScope::input && scope != unitScope::output) {
            return status::invalidScope;
        }
        break;
    case unitProperty::setRenderCallback:
        if (scope != unitScope::input) {
            return status::invalidScope;
        }
        break;
    case unitProperty::classInfo:
    case unitProperty::classInfoFromDocument:
    case unitProperty::latency:
    case unitProperty::maximumFramesPerSlice:
        if (scope != unitScope::global) {
            return status::invalidScope;
        }
        break;
    default:
        return status::invalidProperty;
    }
    return element == 0 ? status::noError : status::invalidElement;
}

OSStatus EffectUnit::getPropertyInfo(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                                     std::uint32_t& size, bool& writable) {
    if (const auto placed = checkPlace(id, scope, element); placed != status::noError) {
        return placed;
    }
    // Latency is computed by the unit, so it alone is read-only; setProperty answers
    // propertyNotWritable for it.
    writable = id != unitProperty::latency;
    switch (id) {
    case unitProperty::streamFormat:
        size = sizeof(AudioStreamBasicDescription);
        break;
    case unitProperty::setRenderCallback:
        size = sizeof(AURenderCallbackStruct);
        break;
    case unitProperty::latency:
        size = sizeof(double);
        break;
    case unitProperty::maximumFramesPerSlice:
        size = sizeof(std::uint32_t);
        break;
    // Both ClassInfo ids land here. The value handed over is a reference to a dictionary, so the
    // size is that of a pointer, not of the contents.
    default:
        size = sizeof(cf::PropertyListRef);
        break;
    }
    return status::noError;
}

OSStatus EffectUnit::getProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, void* data,
                                 std::uint32_t& size) {
    if (const auto placed = checkPlace(id, scope, element); placed != status::noError) {
        return placed;
    }
    switch (id) {
    case unitProperty::streamFormat:
        return answer(formats_[scope == unitScope::input ? 0 : 1], data, size);
    case unitProperty::setRenderCallback:
        return answer(callback_, data, size);
    case unitProperty::maximumFramesPerSlice:
        return answer(maximumFrames_, data, size);
    case unitProperty::latency: {
        // Checked before latency is called, so a buffer that is too small fails without running
        // the unit's own computation.
        if (size < sizeof(double)) {
            return status::invalidPropertySize;
        }
        double seconds = 0;
        if (const auto result = latency(seconds); result != status::noError) {
            return result;
        }
        return answer(seconds, data, size);
    }
    default:
        break;
    }
    // ClassInfo: a new dictionary the caller releases.
    if (size < sizeof(cf::PropertyListRef)) {
        // Refused before anything is created. If answer were left to find the short buffer at the
        // end, the finished dictionary would have no owner and would leak.
        return status::invalidPropertySize;
    }
    std::vector<cf::Retained<cf::TypeRef>> values;
    std::vector<std::string> keys;
    keys.reserve(traits_.parameters.size());
    values.reserve(traits_.parameters.size());
    std::vector<cf::DictionaryEntry> entries;
    for (std::size_t i = 0; i < traits_.parameters.size(); ++i) {
        keys.push_back(std::to_string(traits_.parameters[i].id));
        // Widening a float to double is exact, so restore, which narrows it again, gets back the
        // very same parameter value.
        values.push_back(cf::Retained<cf::TypeRef>::adopt(
            cf::numberCreateDouble(static_cast<double>(parameters_[i].load(std::memory_order_relaxed)))));
    }
    // Entries are built only once keys and values have stopped growing, so nothing that an entry
    // refers to in those vectors can move.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        entries.push_back({keys[i], values[i].get()});
    }
    const auto parameters = cf::Retained<cf::DictionaryRef>::adopt(cf::dictionaryCreate(entries));
    const auto number = [](std::int64_t value) {
        return cf::Retained<cf::NumberRef>::adopt(cf::numberCreateInt64(value));
    };
    const auto type = number(traits_.component.componentType);
    const auto subtype = number(traits_.component.componentSubType);
    const auto manufacturer = number(traits_.component.componentManufacturer);
    const auto version = number(traits_.version);
    const auto name = cf::Retained<cf::StringRef>::adopt(cf::stringCreateWithUTF8(traits_.name));
    // This reference is not wrapped in Retained like the others, because it must outlive the call:
    // it passes to the caller through answer.
    const cf::PropertyListRef info = cf::dictionaryCreate({{"type", type.get()},
                                                           {"subtype", subtype.get()},
                                                           {"manufacturer", manufacturer.get()},
                                                           {"version", version.get()},
                                                           {"name", name.get()},
                                                           {"parameters", parameters.get()}});
    if (info == nullptr) {
        return status::invalidPropertyValue;
    }
    return answer(info, data, size);
}

OSStatus EffectUnit::setProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                                 const void* data, std::uint32_t size) {
    if (const auto placed = checkPlace(id, scope, element); placed != status::noError) {
        return placed;
    }
    switch (id) {
    case unitProperty::streamFormat: {
        AudioStreamBasicDescription format{};
        if (!take(data, size, format)) {
            return status::invalidPropertySize;
        }
        // initialize sizes the render buffers from the formats and hands rate and channels to
        // prepare, so a change now would leave both out of step. The host must uninitialize first.
        if (initialized_) {
            return status::cannotDoInCurrentContext;
        }
        // Only this side is judged. The two sides may differ for a while, so a host can set them
        // one after the other; initialize demands that they match.
        if (!isEffectFormat(format) || !declares(format.mChannelsPerFrame)) {
            return status::formatNotSupported;
        }
        formats_[scope == unitScope::input ? 0 : 1] = format;
        return status::noError;
    }
    case unitProperty::setRenderCallback:
        // Nothing built by initialize depends on the callback, so it may be set before or after.
        // take leaves the old callback in place when the size is wrong.
        return take(data, size, callback_) ? status::noError : status::invalidPropertySize;
    case unitProperty::maximumFramesPerSlice: {
        std::uint32_t frames = 0;
        if (!take(data, size, frames)) {
            return status::invalidPropertySize;
        }
        if (initialized_) {
            return status::cannotDoInCurrentContext;
        }
        // The limit bounds the memory that initialize will allocate for each channel, and zero
        // would make every render fail as too long.
        if (frames == 0 || frames > largestMaximumFrames) {
            return status::invalidPropertyValue;
        }
        maximumFrames_ = frames;
        return status::noError;
    }
    case unitProperty::latency:
        return status::propertyNotWritable;
    default:
        return restore(data, size);
    }
}

// Takes the dictionary that getProperty builds for ClassInfo. Only the reference is copied out of
// data, and it is neither retained nor released here, so it stays the caller's. Parameters absent
// from the dictionary keep their current values, and an empty parameter table succeeds without
// change.
OSStatus EffectUnit::restore(const void* data, std::uint32_t size) {
    cf::TypeRef value = nullptr;
    if (!take(data, size, value)) {
        return status::invalidPropertySize;
    }
    if (cf::getTypeID(value) != cf::dictionaryGetTypeID()) {
        return status::invalidPropertyValue;
    }
    const auto info = static_cast<cf::DictionaryRef>(value);
    const auto& own = traits_.component;
    // The three component codes must match this unit exactly. The version must be there as an
    // integer, but its value is not compared, so state saved under another version number is still
    // accepted. The name is not looked at.
    if (integerIn(info, "type") != std::int64_t{own.componentType} ||
        integerIn(info, "subtype") != std::int64_t{own.componentSubType} ||
        integerIn(info, "manufacturer") != std::int64_t{own.componentManufacturer} || !integerIn(info, "version")) {
        return status::invalidPropertyValue;
    }
    const auto parameters = cf::dictionaryGetValue(info, "parameters");
    if (cf::getTypeID(parameters) != cf::dictionaryGetTypeID()) {
        return status::invalidPropertyValue;
    }
    // Checked whole before anything changes.
    const auto table = static_cast<cf::DictionaryRef>(parameters);
    std::vector<std::pair<std::size_t, float>> restored;
    for (cf::Index i = 0; i < cf::dictionaryGetCount(table); ++i) {
        const auto id = parameterID(cf::stringGetUTF8(cf::dictionaryGetKeyAtIndex(table, i)));
        const auto entry = cf::dictionaryGetValueAtIndex(table, i);
        // If the key was not a valid id, the lambda is false for each parameter and the search
        // ends at end(), so malformed and unknown ids are refused by the same test below.
        const auto known = std::find_if(traits_.parameters.begin(), traits_.parameters.end(),
                                        [&](const ParameterInfo& p) { return id && p.id == *id; });
        if (known == traits_.parameters.end() || cf::getTypeID(entry) != cf::numberGetTypeID()) {
            return status::invalidPropertyValue;
        }
        const auto number = cf::numberGetDouble(static_cast<cf::NumberRef>(entry));
        const auto lowest = static_cast<double>(known->minimum);
        const auto highest = static_cast<double>(known->maximum);
        // Compared as double before narrowing: with a maximum of 1, the number 1.00000001 is
        // refused here, whereas as a float it would round to 1 and pass. The test is written as a
        // negated "inside" so that NaN, for which both comparisons are false, is refused as well.
        if (!number || !(*number >= lowest && *number <= highest)) {
            return status::invalidPropertyValue;
        }
        const auto index = static_cast<std::size_t>(known - traits_.parameters.begin());
        restored.emplace_back(index, static_cast<float>(*number));
    }
    // Each store is atomic but the set is not, so a render running at the same time may see some
    // parameters restored and others still old.
    for (const auto& [index, parameter] : restored) {
        parameters_[index].store(parameter, std::memory_order_relaxed);
    }
    return status::noError;
}

OSStatus EffectUnit::getParameter(AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement element,
                                  AudioUnitParameterValue& value) {
    if (scope != unitScope::global) {
        return status::invalidScope;
    }
    if (element != 0) {
        return status::invalidElement;
    }
    for (std::size_t i = 0; i < traits_.parameters.size(); ++i) {
        if (traits_.parameters[i].id == id) {
            value = parameters_[i].load(std::memory_order_relaxed);
            return status::noError;
        }
    }
    return status::invalidParameter;
}

// The unnamed last argument is ignored: a value takes effect as soon as it is stored, not at a
// chosen frame of the next block. A value out of range is refused rather than clamped, and the old
// one stays.
OSStatus EffectUnit::setParameter(AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement element,
                                  AudioUnitParameterValue value, std::uint32_t) {
    if (scope != unitScope::global) {
        return status::invalidScope;
    }
    if (element != 0) {
        return status::invalidElement;
    }
    for (std::size_t i = 0; i < traits_.parameters.size(); ++i) {
        const auto& info = traits_.parameters[i];
        if (info.id == id) {
            if (!(value >= info.minimum && value <= info.maximum)) {
                return status::invalidParameterValue;  // NaN included
            }
            parameters_[i].store(value, std::memory_order_relaxed);
            return status::noError;
        }
    }
    return status::invalidParameter;
}

// Takes the position in traits_.parameters, not the parameter id, and does not check it, so it
// must be below the number of parameters. The relaxed atomic load takes no lock, which suits the
// render path.
float EffectUnit::parameterValue(std::size_t index) const noexcept {
    return parameters_[index].load(std::memory_order_relaxed);
}

// The default accepts whatever initialize passes: the sample rate, the channel count and the
// largest block. An error returned from here stops initialize and is passed to the host.
OSStatus EffectUnit::prepare(double, std::uint32_t, std::uint32_t) { return status::noError; }

OSStatus EffectUnit::latency(double& seconds) const {
    seconds = 0;
    return status::noError;
}

// Checks the formats, lets the unit prepare, then allocates all that render needs, so that render
// itself has nothing to allocate. A second call without uninitialize in between succeeds and does
// nothing.
OSStatus EffectUnit::initialize() {
    if (initialized_) {
        return status::noError;
    }
    const auto& in = formats_[0];
    const auto& out = formats_[1];
    if (in.mSampleRate != out.mSampleRate || in.mChannelsPerFrame != out.mChannelsPerFrame) {
        return status::formatNotSupported;
    }
    const auto channels = in.mChannelsPerFrame;
    // Comes before the allocation, so if the unit refuses, no buffer has been made and
    // initialized_ stays false.
    if (const auto prepared = prepare(in.mSampleRate, channels, maximumFrames_); prepared != status::noError) {
        return prepared;
    }
    // A misbehaving pull may ask for more than the maximum; its planes have room for that.
    inputStride_ = std::size_t{maximumFrames_} + static_cast<std::size_t>(std::max(pullFrameOffset_, 0));
    // One stretch of inputStride_ samples per channel. With a maximum of 512, a pullFrameOffset_
    // of 8 gives a stride of 520, while -3 leaves it at 512.
    inputStorage_.assign(inputStride_ * channels, 0.0f);
    outputStorage_.assign(std::size_t{maximumFrames_} * channels, 0.0f);
    // AudioBufferList ends in an array whose length depends on the channel count, so it is laid
    // out in raw bytes. pullList_ points into that storage and is valid only as long as the
    // storage is not resized.
    pullListStorage_.assign(hal::audioBufferListByteCount(channels), 0);
    pullList_ = reinterpret_cast<AudioBufferList*>(pullListStorage_.data());
    inputs_.assign(channels, nullptr);
    outputs_.assign(channels, nullptr);
    // render works from this copy, taken together with the buffers sized from it.
    renderChannels_ = channels;
    initialized_ = true;
    return status::noError;
}

// unprepare runs first, while the base's buffers still exist, and only to balance a prepare that
// succeeded.
OSStatus EffectUnit::uninitialize() {
    if (initialized_) {
        unprepare();
        release();
    }
    return status::noError;
}

// initialized_ drops first, and pullList_ is cleared along with the bytes it points into. The
// formats, maximum, callback and parameters are kept, so initialize can be called again with the
// same settings.
void EffectUnit::release() noexcept {
    initialized_ = false;
    renderChannels_ = 0;
    inputStorage_ = {};
    outputStorage_ = {};
    pullListStorage_ = {};
    pullList_ = nullptr;
    inputs_ = {};
    outputs_ = {};
}

// Pulls input through the host's callback into the unit's planes, runs process, then fills in the
// caller's list. The caller's buffer entries are rewritten only in the last loop, so each error
// return leaves them as they were.
OSStatus EffectUnit::render(AudioUnitRenderActionFlags* actionFlags, const AudioTimeStamp* timeStamp,
                            std::uint32_t bus, std::uint32_t frames, AudioBufferList* data) noexcept {
    if (!initialized_) {
        return status::uninitialized;
    }
    if (bus != 0) {
        return status::invalidElement;
    }
    if (frames == 0 || data == nullptr || timeStamp == nullptr) {
        return status::parameterError;
    }
    if (frames > maximumFrames_) {
        return status::tooManyFramesToProcess;
    }
    if (callback_.inputProc == nullptr) {
        return status::noConnection;
    }
    const auto channels = renderChannels_;
    const std::uint32_t bytes = frames * 4;
    if (data->mNumberBuffers != channels) {
        return status::parameterError;
    }
    // One pass before the pull (the caller's list, and the pull list), one after it, one to finish.
    AudioBuffer* const caller = data->mBuffers;
    AudioBuffer* const pulled = pullList_->mBuffers;
    // Worked out in 64 bits, because adding a negative offset to an unsigned count would wrap. For
    // 512 frames, an offset of 8 asks for 520 and an offset of -600 asks for 0.
    const auto asked = static_cast<std::uint32_t>(std::max<std::int64_t>(std::int64_t{frames} + pullFrameOffset_, 0));
    float* const inputBase = inputStorage_.data();
    const auto inputStride = inputStride_;
    for (std::uint32_t c = 0; c < channels; ++c) {
        // A null mData is allowed and its byte size ignored: it means that the caller wants to be
        // lent the unit's own output plane.
        if (caller[c].mData != nullptr && caller[c].mDataByteSize < bytes) {
            return status::parameterError;
        }
        // Rebuilt for each render, since the callback may have changed the pointers or sizes the
        // last time.
        pulled[c] = {1, asked * 4, inputBase + c * inputStride};
    }
    pullList_->mNumberBuffers = channels;
    const auto answered = callback_.inputProc(callback_.inputProcRefCon, actionFlags, timeStamp, 0, asked, pullList_);
    if (answered != status::noError) {
        return answered;
    }
    // The callback may have pointed the buffers elsewhere; they must still hold the block.
    if (pullList_->mNumberBuffers != channels) {
        return status::parameterError;
    }
    const float** const inputs = inputs_.data();
    float** const outputs = outputs_.data();
    float* const ownBase = outputStorage_.data();
    const std::size_t ownStride = maximumFrames_;
    for (std::uint32_t c = 0; c < channels; ++c) {
        const auto& buffer = pulled[c];
        // Measured against the block that process will read, not against the number of frames
        // asked for.
        if (buffer.mData == nullptr || buffer.mDataByteSize < bytes) {
            return status::parameterError;
        }
        inputs[c] = static_cast<const float*>(buffer.mData);
        // The plane lent here belongs to the unit: the next render may overwrite it, and it does
        // not survive uninitialize.
        outputs[c] = caller[c].mData != nullptr ? static_cast<float*>(caller[c].mData) : ownBase + c * ownStride;
    }
    process({inputs, outputs, channels, frames, timeStamp, actionFlags});
    for (std::uint32_t c = 0; c < channels; ++c) {
        // Reports the exact bytes produced, even where the caller offered more, and gives the
        // address of the lent plane where mData was null.
        caller[c] = {1, bytes, outputs[c]};
    }
    return status::noError;
}

}  // namespace platform::audiotoolbox
