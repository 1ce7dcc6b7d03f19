// Effect units: the contract a host must keep (formats, maximum frames, render preconditions, the pull
// through the render callback, where the output goes, parameters, ClassInfo), and the built-in effects'
// processing: Gain and Delay sample-exact, the equaliser's gain at its centre frequencies, each built-in
// rendering 10,000 blocks without allocating or locking.
#include "EffectTestSupport.hpp"

#include <BrumeTest/RealtimeGuard.hpp>

#include <cmath>
#include <limits>
#include <numbers>

namespace attest {
namespace {

namespace cf = platform::cf;
namespace effects = at::effects;
namespace property = at::unitProperty;
namespace scope = at::unitScope;
namespace status = at::status;
using at::AudioStreamBasicDescription;

class EffectUnit : public AudioToolboxTest {};

// The case table goes to both scopes, and every accepted format overwrites the one before it. The
// steps after it therefore set the formats they need and rely on nothing the loop left behind.
TEST_F(EffectUnit, FormatsAndSliceSizeAreSettableOnlyAsDeclaredAndBeforeInitialize) {
    EffectRig rig;
    ASSERT_EQ(rig.make(effects::delay), 0);
    namespace flags = platform::audioserverplugin::formatFlags;
    // The refused formats start from an accepted stereo format and are then changed, so the
    // refusal comes from the change. In the integer case the size fields follow the sample type: a
    // non-interleaved buffer holds one channel, so 16 bits give 2 bytes per frame and per packet.
    auto interleaved = clientFormat(48000, 2);
    interleaved.mFormatFlags &= ~flags::isNonInterleaved;
    auto integer = clientFormat(48000, 2);
    integer.mFormatFlags = flags::isSignedInteger | flags::isPacked | flags::isNonInterleaved;
    integer.mBitsPerChannel = 16;
    integer.mBytesPerFrame = integer.mBytesPerPacket = 2;
    // NaN compares false with everything, so a check written as "rate <= 0" would let it through.
    // This case makes the unit test for a positive rate in a way that NaN fails too.
    auto noRate = clientFormat(std::numeric_limits<double>::quiet_NaN(), 2);
    struct Case {
        const char* name;
        AudioStreamBasicDescription format;
        OSStatus expected;
    };
    const Case cases[] = {
        {"stereo float", clientFormat(48000, 2), 0},
        {"mono float", clientFormat(44100, 1), 0},
        {"a width the unit does not declare", clientFormat(48000, 6), status::formatNotSupported},
        {"interleaved", interleaved, status::formatNotSupported},
        {"16-bit integer", integer, status::formatNotSupported},
        {"no rate", noRate, status::formatNotSupported},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(setProperty(rig.unit, property::streamFormat, scope::input, 0, c.format), c.expected) << c.name;
        EXPECT_EQ(setProperty(rig.unit, property::streamFormat, scope::output, 0, c.format), c.expected) << c.name;
    }
    const auto stereo = clientFormat(48000, 2);
    EXPECT_EQ(setProperty(rig.unit, property::streamFormat, scope::global, 0, stereo), status::invalidScope);
    EXPECT_EQ(setProperty(rig.unit, property::streamFormat, scope::input, 1, stereo), status::invalidElement);
    // The description is 40 bytes long, so 39 is the nearest size that is too short.
    EXPECT_EQ(at::AudioUnitSetProperty(rig.unit, property::streamFormat, scope::input, 0, &stereo, 39),
              status::invalidPropertySize);
    EXPECT_EQ(setProperty(rig.unit, property::maximumFramesPerSlice, scope::global, 0, std::uint32_t{0}),
              status::invalidPropertyValue);
    EXPECT_EQ(setProperty(rig.unit, property::latency, scope::global, 0, 0.5), status::propertyNotWritable);
    // A maximum of 0 was refused just above, so reading 1156 also shows that the refused value was
    // not stored.
    EXPECT_EQ(getProperty<std::uint32_t>(rig.unit, property::maximumFramesPerSlice, scope::global, 0), 1156u)
        << "the default a host must raise";

    // The two sides must agree at Initialize.
    EXPECT_EQ(setProperty(rig.unit, property::streamFormat, scope::input, 0, clientFormat(48000, 1)), 0);
    // Mono and stereo are both declared widths, so each side is accepted alone and the mismatch of
    // 1 against 2 channels appears only at Initialize. Refusing it here would keep a host from
    // moving both sides to a new width, since they have to be set one after the other.
    EXPECT_EQ(setProperty(rig.unit, property::streamFormat, scope::output, 0, clientFormat(48000, 2)), 0);
    EXPECT_EQ(at::AudioUnitInitialize(rig.unit), status::formatNotSupported);
    EXPECT_EQ(at::AudioUnitUninitialize(rig.unit), 0) << "harmless on a unit never initialised";

    // prepare leaves the unit initialised, which is what the two refusals below depend on. Setting
    // fails in that state while reading still works, and Uninitialize opens the properties for
    // setting again.
    ASSERT_EQ(rig.prepare(48000, 2), 0);
    EXPECT_EQ(setProperty(rig.unit, property::streamFormat, scope::input, 0, stereo), status::cannotDoInCurrentContext);
    EXPECT_EQ(setProperty(rig.unit, property::maximumFramesPerSlice, scope::global, 0, std::uint32_t{512}),
              status::cannotDoInCurrentContext);
    EXPECT_EQ(getProperty<AudioStreamBasicDescription>(rig.unit, property::streamFormat, scope::output, 0)
                  ->mChannelsPerFrame,
              2u);
    EXPECT_EQ(at::AudioUnitUninitialize(rig.unit), 0);
    EXPECT_EQ(setProperty(rig.unit, property::streamFormat, scope::input, 0, stereo), 0) << "settable again";

    // Gain takes any width up to 32.
    EffectRig wide;
    ASSERT_EQ(wide.make(effects::gain), 0);
    EXPECT_EQ(setProperty(wide.unit, property::streamFormat, scope::input, 0, clientFormat(48000, 32)), 0);
    EXPECT_EQ(setProperty(wide.unit, property::streamFormat, scope::input, 0, clientFormat(48000, 33)),
              status::formatNotSupported);
}

// The unit is taken through its states in order, so that a later precondition is tested with the
// earlier ones met: initialised, then a callback, then the frame count, then the bus and the
// buffer list, and last the callback's own status.
TEST_F(EffectUnit, RenderChecksItsPreconditions) {
    EffectRig rig;
    ASSERT_EQ(rig.make(effects::gain), 0);
    // The unit has no callback yet either, so this also fixes which failure is reported first:
    // being uninitialised comes before having no connection.
    EXPECT_EQ(rig.render(64), status::uninitialized);

    // Initialised without a callback, at the default slice size.
    ASSERT_EQ(setProperty(rig.unit, property::streamFormat, scope::input, 0, clientFormat(48000, 2)), 0);
    ASSERT_EQ(setProperty(rig.unit, property::streamFormat, scope::output, 0, clientFormat(48000, 2)), 0);
    ASSERT_EQ(at::AudioUnitInitialize(rig.unit), 0);
    EXPECT_EQ(rig.render(64), status::noConnection);
    EXPECT_EQ(at::AudioUnitUninitialize(rig.unit), 0);

    // With the callback in place and the maximum at 1156, the next two renders sit on either side
    // of the limit: 1156 frames pass and 1157 are refused. A block of 0 frames is an error too,
    // not a render that does nothing.
    ASSERT_EQ(rig.prepare(48000, 2, 1156), 0);
    EXPECT_EQ(rig.render(1156), 0);
    EXPECT_EQ(rig.render(1157), status::tooManyFramesToProcess);
    EXPECT_EQ(rig.render(0), status::parameterError);

    at::AudioTimeStamp stamp{};
    EXPECT_EQ(at::AudioUnitRender(rig.unit, nullptr, &stamp, 1, 64, rig.bufferList()), status::invalidElement);
    // Two channels need two buffers, so a list of one is refused. The count goes back to 2 before
    // the next check, where 63 * 4 = 252 bytes are offered for a block that needs 64 * 4 = 256.
    rig.bufferList()->mNumberBuffers = 1;
    EXPECT_EQ(at::AudioUnitRender(rig.unit, nullptr, &stamp, 0, 64, rig.bufferList()), status::parameterError);
    rig.bufferList()->mNumberBuffers = 2;
    rig.bufferList()->mBuffers[1].mDataByteSize = 63 * 4;
    EXPECT_EQ(at::AudioUnitRender(rig.unit, nullptr, &stamp, 0, 64, rig.bufferList()), status::parameterError)
        << "a caller buffer too short for the block";

    rig.pullStatus = -1234;
    EXPECT_EQ(rig.render(64), -1234) << "the callback's status comes back unchanged";
}

// A callback that leaves the unit's own planes in place, or breaks the list.
struct PlainSource {
    // Only fill keeps the contract. shortBuffer writes all the samples but then declares one frame
    // fewer, and dropBuffer writes nothing and takes one buffer off the count. All three return 0,
    // so the unit can notice a breach only by checking the list after the callback.
    enum class Mode { fill, shortBuffer, dropBuffer } mode = Mode::fill;
    float value = 0.5f;
    static OSStatus pull(void* context, at::AudioUnitRenderActionFlags*, const at::AudioTimeStamp*, std::uint32_t,
                         std::uint32_t frames, at::AudioBufferList* data) {
        auto& self = *static_cast<PlainSource*>(context);
        if (self.mode == Mode::dropBuffer) {
            data->mNumberBuffers -= 1;
            return 0;
        }
        for (std::uint32_t c = 0; c < data->mNumberBuffers; ++c) {
            // Samples go to the memory the unit supplied, and mData is left alone. Channel c gets
            // value + c, here 0.5 and 1.5, so swapped or repeated channels would show in the
            // output.
            std::fill_n(static_cast<float*>(data->mBuffers[c].mData), frames, self.value + static_cast<float>(c));
            if (self.mode == Mode::shortBuffer) {
                data->mBuffers[c].mDataByteSize = (frames - 1) * 4;
            }
        }
        return 0;
    }
};

TEST_F(EffectUnit, RenderReadsTheCallbacksPlanesAndWritesTheCallersOrItsOwn) {
    EffectRig rig;
    ASSERT_EQ(rig.open(effects::gain, 48000, 2), 0);
    for (std::uint32_t c = 0; c < 2; ++c) {
        for (std::uint32_t i = 0; i < 256; ++i) {
            // The value encodes channel and frame: channel 1, frame 255 is 1255. Such whole
            // numbers are exact in float, and the gain is still at its default, which passes them
            // unchanged, so they can be compared for equality.
            rig.input[c][i] = static_cast<float>(c * 1000 + i);
        }
    }
    ASSERT_EQ(rig.render(256), 0);
    for (std::uint32_t c = 0; c < 2; ++c) {
        // When the caller supplies memory, the unit has to write into it and leave the pointer as
        // it is. Pointing the list at its own planes instead would give a caller that reads its
        // own buffer nothing new.
        EXPECT_EQ(rig.bufferList()->mBuffers[c].mData, rig.output[c].data()) << "written where the caller said";
        EXPECT_EQ(rig.bufferList()->mBuffers[c].mDataByteSize, 256u * 4);
        EXPECT_EQ(rig.output[c][255], static_cast<float>(c * 1000 + 255));
    }

    // No mData: the unit's own planes, and the caller's list points at them.
    auto* buffers = rig.bufferList();
    // A null mData asks the unit for memory. The byte size of 0 beside it is not taken for a short
    // buffer, because there is no caller memory to measure.
    buffers->mBuffers[0] = {1, 0, nullptr};
    buffers->mBuffers[1] = {1, 0, nullptr};
    at::AudioTimeStamp stamp{};
    ASSERT_EQ(at::AudioUnitRender(rig.unit, nullptr, &stamp, 0, 128, buffers), 0);
    // This has to stop the test on failure, since the pointer is read through two lines further
    // on. Frame 127 of channel 1 was filled with 1000 + 127.
    ASSERT_NE(buffers->mBuffers[1].mData, nullptr);
    EXPECT_NE(buffers->mBuffers[1].mData, rig.output[1].data());
    EXPECT_EQ(static_cast<const float*>(buffers->mBuffers[1].mData)[127], 1127.0f);

    // A callback that fills the unit's own pull planes in place; then one that breaks the list.
    PlainSource source;
    const at::AURenderCallbackStruct callback{&PlainSource::pull, &source};
    // The callback may be replaced while the unit is initialised, unlike the formats. The context
    // is a pointer to source, so source has to live through every render below, and a change of
    // its mode takes effect at the next pull.
    ASSERT_EQ(setProperty(rig.unit, property::setRenderCallback, scope::input, 0, callback), 0);
    ASSERT_EQ(rig.render(64), 0);
    EXPECT_EQ(rig.output[0][63], 0.5f);
    EXPECT_EQ(rig.output[1][0], 1.5f);
    for (const auto mode : {PlainSource::Mode::shortBuffer, PlainSource::Mode::dropBuffer}) {
        source.mode = mode;
        EXPECT_EQ(rig.render(64), status::parameterError);
    }
}

TEST_F(EffectUnit, ParametersStayOnTheGlobalScopeWithinTheirRanges) {
    EffectRig rig;
    ASSERT_EQ(rig.make(effects::equaliser), 0);
    namespace eq = effects::equaliserParameter;
    at::AudioUnitParameterValue value = 0;
    ASSERT_EQ(at::AudioUnitGetParameter(rig.unit, eq::frequency(1), scope::global, 0, &value), 0);
    EXPECT_EQ(value, 1000.0f) << "the default";
    struct Case {
        const char* name;
        at::AudioUnitParameterID id;
        at::AudioUnitScope scope;
        at::AudioUnitElement element;
        float value;
        OSStatus expected;
    };
    // Order matters here: 20000 is stored first and 20001 is then refused for the same parameter,
    // so the read after the loop shows what the refusal left behind. NaN needs its own row because
    // it is neither below the bottom nor above the top by comparison.
    const Case cases[] = {
        {"in range", eq::gain(2), scope::global, 0, 12, 0},
        {"at the top", eq::frequency(0), scope::global, 0, 20000, 0},
        {"above the top", eq::frequency(0), scope::global, 0, 20001, status::invalidParameterValue},
        {"below the bottom", eq::q(1), scope::global, 0, 0.05f, status::invalidParameterValue},
        {"not a number", eq::gain(0), scope::global, 0, std::numeric_limits<float>::quiet_NaN(),
         status::invalidParameterValue},
        {"no such parameter", 9, scope::global, 0, 0, status::invalidParameter},
        {"input scope", eq::gain(0), scope::input, 0, 0, status::invalidScope},
        {"element 1", eq::gain(0), scope::global, 1, 0, status::invalidElement},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(at::AudioUnitSetParameter(rig.unit, c.id, c.scope, c.element, c.value, 0), c.expected) << c.name;
    }
    ASSERT_EQ(at::AudioUnitGetParameter(rig.unit, eq::gain(2), scope::global, 0, &value), 0);
    EXPECT_EQ(value, 12.0f);
    ASSERT_EQ(at::AudioUnitGetParameter(rig.unit, eq::frequency(0), scope::global, 0, &value), 0);
    EXPECT_EQ(value, 20000.0f) << "a refused value changes nothing";
}

TEST_F(EffectUnit, ClassInfoRoundTripsToIdenticalBytesAndRefusesWhatIsNotTheUnits) {
    EffectRig first;
    ASSERT_EQ(first.make(effects::equaliser), 0);
    namespace eq = effects::equaliserParameter;
    // The two values differ from the defaults and are exact in binary (-7.25 and 3.5), so a round
    // trip through the document has no rounding to hide behind.
    ASSERT_EQ(at::AudioUnitSetParameter(first.unit, eq::gain(0), scope::global, 0, -7.25f, 0), 0);
    ASSERT_EQ(at::AudioUnitSetParameter(first.unit, eq::q(2), scope::global, 0, 3.5f, 0), 0);
    const auto saved = classInfoBytes(first.unit);
    // Two empty results would compare equal, so without this check the comparisons below could
    // pass with nothing saved.
    ASSERT_FALSE(saved.empty());

    // The document as a host stores it, read back and restored into a fresh instance through 50, then 0.
    const auto data = cf::Retained<cf::DataRef>::adopt(cf::dataCreate(saved.data(), static_cast<cf::Index>(saved.size())));
    const auto document = cf::Retained<cf::TypeRef>::adopt(cf::propertyListCreateWithData(data.get()));
    ASSERT_EQ(cf::getTypeID(document.get()), cf::dictionaryGetTypeID());
    // info only borrows the dictionary that document owns, so it is usable only while document
    // lives. The type check before it is what makes the cast valid.
    const auto info = static_cast<cf::DictionaryRef>(document.get());
    const char* keys[] = {"type", "subtype", "manufacturer", "version", "name", "parameters"};
    {
        cf::PropertyListRef live = nullptr;
        std::uint32_t size = sizeof live;
        ASSERT_EQ(at::AudioUnitGetProperty(first.unit, property::classInfo, scope::global, 0, &live, &size), 0);
        // The caller owns the property list it gets from ClassInfo, so the reference is adopted
        // and released at the end of this block. The loop then checks the order of the keys, which
        // has to be stable for two saves to agree byte for byte.
        const auto owned = cf::Retained<cf::TypeRef>::adopt(live);
        for (cf::Index i = 0; i < 6; ++i) {
            EXPECT_EQ(cf::stringGetUTF8(cf::dictionaryGetKeyAtIndex(static_cast<cf::DictionaryRef>(live), i)), keys[i]);
        }
    }
    for (const auto id : {property::classInfoFromDocument, property::classInfo}) {
        // A fresh unit for each property id keeps the second restore from passing on state the
        // first one left. The check that its bytes differ beforehand shows that the later match
        // comes from the restore.
        EffectRig second;
        ASSERT_EQ(second.make(effects::equaliser), 0);
        EXPECT_NE(classInfoBytes(second.unit), saved) << "defaults differ";
        const cf::PropertyListRef given = info;
        ASSERT_EQ(setProperty(second.unit, id, scope::global, 0, given), 0);
        EXPECT_EQ(classInfoBytes(second.unit), saved) << id;
    }

    // Another component's state, a parameter out of range or unknown, and non-dictionaries are refused whole.
    EffectRig gain;
    ASSERT_EQ(gain.make(effects::gain), 0);
    const auto gainInfo = classInfoBytes(gain.unit);
    const auto number = [](double v) { return cf::Retained<cf::TypeRef>::adopt(cf::numberCreateDouble(v)); };
    // The saved state with one parameter entry added or replaced.
    const auto edited = [&](std::string_view key, cf::TypeRef value) {
        const auto table = static_cast<cf::DictionaryRef>(cf::dictionaryGetValue(info, "parameters"));
        std::vector<std::string> names;
        for (cf::Index i = 0; i < cf::dictionaryGetCount(table); ++i) {
            names.push_back(cf::stringGetUTF8(cf::dictionaryGetKeyAtIndex(table, i)));
        }
        std::vector<cf::DictionaryEntry> entries;
        for (cf::Index i = 0; i < cf::dictionaryGetCount(table); ++i) {
            entries.push_back({names[static_cast<std::size_t>(i)], cf::dictionaryGetValueAtIndex(table, i)});
        }
        // For a key that is already in the table, such as "1", the list now holds two entries. The
        // cases rely on the later one winning: if the saved one won, the state would be valid and
        // would not be refused.
        entries.push_back({key, value});
        const auto parameters = cf::Retained<cf::TypeRef>::adopt(cf::dictionaryCreate(entries));
        std::vector<cf::DictionaryEntry> outer;
        // The first five keys are carried over as saved, so the document still names the right
        // component and only the parameter table can be the reason for a refusal.
        for (std::size_t i = 0; i < 5; ++i) {
            outer.push_back({keys[i], cf::dictionaryGetValue(info, keys[i])});
        }
        outer.push_back({"parameters", parameters.get()});
        return cf::Retained<cf::TypeRef>::adopt(cf::dictionaryCreate(outer));
    };
    // 25 lies beyond the 24 dB that the equaliser accepts elsewhere in these tests, while 3 is an
    // ordinary value. In the rows that use 3, it is the id or the type that is wrong. "04" would
    // parse as the known id 4, so its spelling has to be checked as well.
    const auto loud = number(25);
    const auto fine = number(3);
    const auto text = cf::Retained<cf::TypeRef>::adopt(cf::stringCreateWithUTF8("3"));
    struct Case {
        const char* name;
        cf::Retained<cf::TypeRef> state;
    };
    const Case cases[] = {
        {"a gain out of range", edited("1", loud.get())},
        {"an unknown parameter", edited("9", fine.get())},
        {"a parameter id with a leading zero", edited("04", fine.get())},
        {"a value that is text", edited("4", text.get())},
        {"an array", cf::Retained<cf::TypeRef>::adopt(cf::arrayCreate({fine.get()}))},
    };
    EffectRig target;
    ASSERT_EQ(target.make(effects::equaliser), 0);
    // The edited states also carry the saved -7.25 and 3.5, which this unit does not have. A
    // restore that applied entries one by one until it met the bad one would change these bytes,
    // so comparing them afterwards shows that a refusal applies nothing.
    const auto before = classInfoBytes(target.unit);
    for (const auto& c : cases) {
        const cf::PropertyListRef given = c.state.get();
        EXPECT_EQ(setProperty(target.unit, property::classInfoFromDocument, scope::global, 0, given),
                  status::invalidPropertyValue)
            << c.name;
    }
    const cf::PropertyListRef equaliserState = info;
    EXPECT_EQ(setProperty(gain.unit, property::classInfo, scope::global, 0, equaliserState), status::invalidPropertyValue)
        << "another component's state";
    EXPECT_EQ(classInfoBytes(target.unit), before);
    EXPECT_EQ(classInfoBytes(gain.unit), gainInfo);
    EXPECT_EQ(setProperty(target.unit, property::classInfo, scope::global, 0, std::uint32_t{0}),
              status::invalidPropertySize);
}

// --- the built-ins' processing

TEST_F(EffectUnit, GainIsSampleExact) {
    EffectRig rig;
    ASSERT_EQ(rig.open(effects::gain, 48000, 2), 0);
    for (std::uint32_t c = 0; c < 2; ++c) {
        for (std::uint32_t i = 0; i < 512; ++i) {
            // Channel 1 runs 7 samples ahead of channel 0, so the channels hold different data and
            // a mix-up between them fails the comparison.
            rig.input[c][i] = std::sin(0.01f * static_cast<float>(i + 7 * c)) * 0.9f;
        }
    }
    for (const float decibels : {0.0f, 6.0f, -6.0f, -96.0f, 24.0f, -0.5f}) {
        ASSERT_EQ(at::AudioUnitSetParameter(rig.unit, effects::gainParameter::gain, scope::global, 0, decibels, 0), 0);
        ASSERT_EQ(rig.render(512), 0);
        // The factor is computed in double and rounded once to float. The comparison is exact, so
        // the unit has to arrive at the same float: 6 dB gives about 1.9953, and a last-bit
        // difference would already fail.
        const auto factor = static_cast<float>(std::pow(10.0, static_cast<double>(decibels) / 20.0));
        for (std::uint32_t c = 0; c < 2; ++c) {
            for (std::uint32_t i = 0; i < 512; ++i) {
                // Frame 0 is compared as well, so a new gain has to apply in full from the first
                // sample of the next block, without a ramp. At 24 dB the factor is about 15.85 and
                // the output passes 14, so the unit must not clip at 1 either.
                ASSERT_EQ(rig.output[c][i], rig.input[c][i] * factor) << decibels << " dB, channel " << c << ", " << i;
            }
        }
    }
}

TEST_F(EffectUnit, DelayIsSampleExactAcrossBlocksAndReportsItsLatency) {
    EffectRig rig;
    ASSERT_EQ(rig.make(effects::delay), 0);
    // The fraction is dropped, not rounded: 700.9 becomes 700 samples, where rounding would give
    // 701. Latency is reported in seconds, so the format with its rate is set before it is read:
    // 700 / 48000 is about 14.6 ms.
    ASSERT_EQ(at::AudioUnitSetParameter(rig.unit, effects::delayParameter::delay, scope::global, 0, 700.9f, 0), 0);
    ASSERT_EQ(setProperty(rig.unit, property::streamFormat, scope::input, 0, clientFormat(48000, 2)), 0);
    EXPECT_EQ(getProperty<double>(rig.unit, property::latency, scope::global, 0), 700.0 / 48000)
        << "readable before Initialize, in whole samples";
    ASSERT_EQ(rig.prepare(48000, 2), 0);

    std::vector<float> played;
    std::uint64_t frame = 0;
    // A delay of 700 frames is longer than two blocks of 300, so the first sample comes out at
    // frame 100 of the third block. The line therefore has to carry its contents from one render
    // to the next.
    for (int block = 0; block < 6; ++block) {
        for (std::uint32_t i = 0; i < 300; ++i, ++frame) {
            // Counting from 1 keeps the first real sample apart from the zeros the line starts
            // with. The other channel gets the negative, which shows that each channel has its own
            // line.
            rig.input[0][i] = static_cast<float>(frame + 1);
            rig.input[1][i] = -static_cast<float>(frame + 1);
        }
        ASSERT_EQ(rig.render(300), 0);
        for (std::uint32_t i = 0; i < 300; ++i) {
            played.push_back(rig.output[0][i]);
            ASSERT_EQ(rig.output[1][i], -rig.output[0][i]);
        }
    }
    for (std::size_t n = 0; n < played.size(); ++n) {
        ASSERT_EQ(played[n], n < 700 ? 0.0f : static_cast<float>(n - 700 + 1)) << n;
    }

    // A shorter delay takes effect at the next block; the line keeps its history.
    ASSERT_EQ(at::AudioUnitSetParameter(rig.unit, effects::delayParameter::delay, scope::global, 0, 0, 0), 0);
    // With a delay of 0 the same frame has to come straight back, so the current input must be in
    // the line before the output is read. An older sample would appear here in place of 42.
    rig.input[0][0] = 42;
    ASSERT_EQ(rig.render(1), 0);
    EXPECT_EQ(rig.output[0][0], 42.0f);
    EXPECT_EQ(getProperty<double>(rig.unit, property::latency, scope::global, 0), 0.0);
}

// The level in decibels of what the equaliser makes of a sine at `hz`, once settled.
double responseAt(EffectRig& rig, double hz, double rate) {
    const std::uint32_t block = 480;
    const std::uint32_t settle = static_cast<std::uint32_t>(rate);  // one second
    // At 48 kHz this is two seconds, in which the test frequencies complete whole numbers of
    // cycles (100 Hz gives 200), so no partial cycle tilts the sums. With the settling second it
    // makes 144000 frames, exactly 300 blocks.
    const std::uint32_t measure = 96000;
    double inputPower = 0;
    double outputPower = 0;
    std::uint64_t n = 0;
    while (n < settle + measure) {
        for (std::uint32_t i = 0; i < block; ++i) {
            // The phase comes from the absolute frame, as n still holds the first frame of the
            // block here. Restarting it in each block would put a jump at the edges: 3150 Hz
            // completes 31.5 cycles in 480 frames.
            rig.input[0][i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(n + i) / rate));
        }
        // A fatal assertion can be used only in a function that returns void, so a failed render
        // is recorded here and the loop goes on.
        EXPECT_EQ(rig.render(block), 0);
        for (std::uint32_t i = 0; i < block; ++i, ++n) {
            if (n >= settle) {
                inputPower += static_cast<double>(rig.input[0][i]) * static_cast<double>(rig.input[0][i]);
                outputPower += static_cast<double>(rig.output[0][i]) * static_cast<double>(rig.output[0][i]);
            }
        }
    }
    // The sums are powers, hence 10 and not 20. The amplitude and the number of frames cancel out:
    // twice the amplitude is four times the power, about 6.02 dB.
    return 10 * std::log10(outputPower / inputPower);
}

TEST_F(EffectUnit, EqualiserGivesEachBandsGainAtItsCentreFrequency) {
    namespace eq = effects::equaliserParameter;
    struct Case {
        std::uint32_t band;
        float hz;
        float gain;
        float q;
    };
    const Case cases[] = {
        {0, 100, 9, 0.7071f},
        {1, 1000, -12, 2},
        {2, 10000, 6, 1},
        {1, 3150, 24, 10},
    };
    // A new unit per case starts with empty filter memory and with the other bands at 0 dB, so
    // what is measured is the one band under test. One channel is enough, since responseAt fills
    // and reads only plane 0.
    for (const auto& c : cases) {
        EffectRig rig;
        ASSERT_EQ(rig.make(effects::equaliser), 0);
        ASSERT_EQ(at::AudioUnitSetParameter(rig.unit, eq::frequency(c.band), scope::global, 0, c.hz, 0), 0);
        ASSERT_EQ(at::AudioUnitSetParameter(rig.unit, eq::gain(c.band), scope::global, 0, c.gain, 0), 0);
        ASSERT_EQ(at::AudioUnitSetParameter(rig.unit, eq::q(c.band), scope::global, 0, c.q, 0), 0);
        ASSERT_EQ(rig.prepare(48000, 1), 0);
        EXPECT_NEAR(responseAt(rig, static_cast<double>(c.hz), 48000), static_cast<double>(c.gain), 0.01)
            << "band " << c.band << " at " << c.hz << " Hz";
    }

    // All bands at 0 dB pass the signal through unchanged.
    EffectRig flat;
    ASSERT_EQ(flat.open(effects::equaliser, 44100, 2), 0);
    for (std::uint32_t i = 0; i < 1024; ++i) {
        flat.input[0][i] = flat.input[1][i] = std::sin(0.05f * static_cast<float>(i));
    }
    ASSERT_EQ(flat.render(1024), 0);
    for (std::uint32_t i = 0; i < 1024; ++i) {
        // Equality, not nearness: a band at 0 dB must not even round the samples.
        ASSERT_EQ(flat.output[1][i], flat.input[1][i]) << i;
    }
}

TEST_F(EffectUnit, EveryBuiltInRendersTenThousandBlocksWithoutAllocatingOrLocking) {
    for (const auto& description : {effects::gain, effects::equaliser, effects::delay, effects::asynchronousGain,
                                    effects::musicEffectGain}) {
        EffectRig rig;
        ASSERT_EQ(rig.open(description, 48000, 2), 0) << description.componentSubType;
        if (description.componentSubType == effects::delay.componentSubType) {
            ASSERT_EQ(at::AudioUnitSetParameter(rig.unit, 0, scope::global, 0, 300, 0), 0);
        }
        for (auto& plane : rig.input) {
            std::fill(plane.begin(), plane.end(), 0.25f);
        }
        OSStatus failed = 0;
        // Opening the unit and filling the input happen before the guarded loop, and a failure is
        // only noted in a variable, because building a test message inside could allocate.
        EXPECT_REALTIME_SAFE(for (int i = 0; i < 10000; ++i) {
            // The block size changes on each render, so a unit that sized its buffers to the
            // current block would allocate here. It also needs rig.open to allow 4096 frames, well
            // above the default of 1156.
            if (const auto s = rig.render(i % 2 == 0 ? 512 : 4096); s != 0) {
                failed = s;
            }
        });
        EXPECT_EQ(failed, 0) << description.componentSubType;
    }
}

}  // namespace
}  // namespace attest
