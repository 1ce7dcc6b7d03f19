// The property table: a golden transcription of every object's properties checked over objects 0 to 8, four
// scopes and every listed selector (plus one nobody answers), then the values that are more than a size.
#include "DriverPropertyTable.hpp"

#include <BrumeCore/SpeakerLayout.hpp>
#include <CoreFoundation/CoreFoundation.hpp>

#include "BrumeDriverState.hpp"
#include "DriverTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace brume {
namespace {

namespace asp = platform::audioserverplugin;
namespace cf = platform::cf;
using asp::fourCC;

// Scopes and selectors are four-character codes packed into 32 bits, so they can be compared as
// plain integers.
constexpr std::uint32_t glob = fourCC("glob");
constexpr std::uint32_t inpt = fourCC("inpt");
constexpr std::uint32_t outp = fourCC("outp");
constexpr std::uint32_t ptru = fourCC("ptru");  // a scope nothing answers
constexpr std::int32_t ok = 0;
constexpr std::int32_t who = asp::status::unknownProperty;
constexpr std::int32_t badObject = asp::status::badObject;
constexpr std::int32_t badSize = asp::status::badPropertySize;
constexpr std::int32_t nope = asp::status::illegalOperation;

// Which output controls the engine's topology shows.
struct Controls {
    bool volume;
    bool mute;
};

// One row of the Part's tables. `scoped` rows answer in 'glob', 'inpt' and 'outp'; the others in 'glob' only.
// The size may depend on the scope and on the controls shown.
struct Row {
    std::uint32_t object;
    const char* selector;
    bool scoped;
    // A function rather than a number, because the id lists of the device grow and shrink with the
    // scope and with the controls shown.
    std::function<std::uint32_t(std::uint32_t scope, Controls)> size;
    bool settable = false;
};

// A selector written in a table.
std::uint32_t code(const char* text) {
    std::uint32_t value = 0;
    // The first character ends up in the top byte: "ctrl" becomes 0x6374726C, the same value
    // fourCC gives. The text must hold four characters, which is why short selectors such as "uid
    // " keep their trailing space.
    for (int i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<unsigned char>(text[i]);
    }
    return value;
}

std::function<std::uint32_t(std::uint32_t, Controls)> fixed(std::uint32_t bytes) {
    // For rows whose size depends on neither the scope nor the controls; both arguments are
    // ignored.
    return [bytes](std::uint32_t, Controls) { return bytes; };
}

std::uint32_t controlBytes(std::uint32_t scope, Controls controls) {
    // Four bytes for each id listed. Both controls belong to the output side, so the input scope
    // lists none, while the global and output scopes give 8 bytes with both shown and 4 with one.
    return scope == inpt ? 0 : 4 * (std::uint32_t{controls.volume} + std::uint32_t{controls.mute});
}

// Transcribed from the tables, with the driver's 2-channel streams.
const std::vector<Row>& goldenRows() {
    // Built once, on first use, and constant afterwards, so the row pointers that findRow hands
    // out stay valid for the whole run. Derived sizes can be checked by hand: 'nsr#' is 6 rates of
    // 16 bytes, and 'srnd' is a 12-byte head plus 20 bytes for each of 2 channels.
    static const std::vector<Row> rows = [] {
        std::vector<Row> all{
            // Plug-in
            {1, "bcls", false, fixed(4)},
            {1, "clas", false, fixed(4)},
            {1, "stdv", false, fixed(4)},
            {1, "lnam", false, fixed(8)},
            {1, "lmak", false, fixed(8)},
            {1, "ownd", false, fixed(4)},
            {1, "dev#", false, fixed(4)},
            {1, "uidd", false, fixed(4)},
            // Device
            {2, "bcls", false, fixed(4)},
            {2, "clas", false, fixed(4)},
            {2, "stdv", false, fixed(4)},
            {2, "lnam", false, fixed(8)},
            {2, "lmak", false, fixed(8)},
            {2, "uid ", false, fixed(8)},
            {2, "muid", false, fixed(8)},
            {2, "tran", false, fixed(4)},
            {2, "akin", false, fixed(4)},
            {2, "clkd", false, fixed(4)},
            {2, "hidn", false, fixed(4)},
            {2, "livn", false, fixed(4)},
            {2, "goin", false, fixed(4)},
            {2, "ring", false, fixed(4)},
            {2, "nsrt", false, fixed(8), true},
            {2, "nsr#", false, fixed(96)},
            {2, "cust", false, fixed(12)},
            {2, "qmtr", false, fixed(24), true},
            {2, "ctrl", true, controlBytes},
            {2, "ownd", true,
             [](std::uint32_t scope, Controls controls) {
                 // The streams in the scope plus its controls. With both controls shown this gives
                 // 8 + 8 = 16 bytes globally, 4 + 0 for input and 4 + 8 = 12 for output.
                 return (scope == inpt ? 4 : scope == outp ? 4 : 8) + controlBytes(scope, controls);
             }},
            {2, "stm#", true, [](std::uint32_t scope, Controls) { return scope == glob ? 8u : 4u; }},
            {2, "dch2", true, fixed(8)},
            {2, "dflt", true, fixed(4)},
            {2, "sflt", true, fixed(4)},
            {2, "ltnc", true, fixed(4)},
            {2, "saft", true, fixed(4)},
            {2, "srnd", true, fixed(12 + 20 * 2)},
        };
        // Both streams answer the same selectors with the same sizes; only their values differ,
        // for instance in direction and terminal type.
        for (const std::uint32_t stream : {3u, 4u}) {
            for (const auto* selector : {"bcls", "clas", "stdv", "sdir", "term", "schn", "ltnc", "sact"}) {
                all.push_back({stream, selector, false, fixed(4)});
            }
            all.push_back({stream, "lnam", false, fixed(8)});
            all.push_back({stream, "ownd", false, fixed(0)});
            for (const auto* selector : {"sfmt", "pft "}) {
                all.push_back({stream, selector, false, fixed(40)});
            }
            for (const auto* selector : {"sfma", "pfta"}) {
                // 7 channel counts times 6 rates make 42 formats of 56 bytes each, which is 2352.
                // Adding a rate or a channel count to the driver changes this number.
                all.push_back({stream, selector, false, fixed(2352)});
            }
        }
        // Volume control
        for (const auto* selector : {"bcls", "clas", "stdv", "cscp", "celm", "lcsd", "lcds"}) {
            // The two conversions 'lcsd' and 'lcds' are sized like ordinary 4-byte values,
            // although reading them transforms what the caller left in the buffer.
            all.push_back({6, selector, false, fixed(4)});
        }
        all.push_back({6, "lnam", false, fixed(8)});
        all.push_back({6, "ownd", false, fixed(0)});
        all.push_back({6, "lcsv", false, fixed(4), true});
        all.push_back({6, "lcdv", false, fixed(4), true});
        all.push_back({6, "lcdr", false, fixed(16)});
        // Mute control
        for (const auto* selector : {"bcls", "clas", "stdv", "cscp", "celm"}) {
            all.push_back({7, selector, false, fixed(4)});
        }
        all.push_back({7, "lnam", false, fixed(8)});
        all.push_back({7, "ownd", false, fixed(0)});
        all.push_back({7, "bcvl", false, fixed(4), true});
        // Object 5 has no rows. The driver owns it, so it must answer with an unknown property
        // rather than with a bad object.
        return all;
    }();
    return rows;
}

// Returns null when the tables have no such property for the object, which the golden test takes
// to mean that the driver must refuse it too.
const Row* findRow(std::uint32_t object, std::uint32_t selector) {
    for (const auto& row : goldenRows()) {
        if (row.object == object && code(row.selector) == selector) {
            return &row;
        }
    }
    return nullptr;
}

std::string text(std::uint32_t code) {
    std::string out;
    // The inverse of code(): bytes are taken from the top down, so 0x6374726C prints as "ctrl" in
    // failure messages.
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((code >> shift) & 0xFF));
    }
    return out;
}

// Gives each test its own driver state with no host attached, so configuration requests take
// effect before the call returns and no test sees the controls or stream widths left by another.
class DriverPropertyTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        state = BrumeDriverState::make();
        // A fatal failure in SetUp keeps the test body from running, so the accessors below are
        // not used on a null state.
        ASSERT_TRUE(state);
    }

    const DriverObjects& objects() const { return state->objects(); }
    DriverDevice& device() const { return state->device(); }

    // Publishes controls in the output ring as the engine does and installs the topology (no host: at once).
    void showControls(Controls controls, float volume = 1.0F, bool muted = false) {
        const SharedOutputControlState published{controls.volume, controls.mute, volume, muted};
        // The transport holds the values that property reads return, while the topology decides
        // which controls exist at all. Both are fed from the same published state so that they
        // agree.
        ASSERT_TRUE(device().outputTransport()->storeOutputControls(published));
        ASSERT_EQ(device().requestOutputControlTopology(published), 0);
        // Confirms that the topology is really in place before a test relies on it. A failed
        // assertion here leaves only this helper; the calling test still goes on.
        ASSERT_EQ(device().publishedOutputControls().volumeIsSettable(), controls.volume);
    }

    std::int32_t get(std::uint32_t object, std::uint32_t scope, std::uint32_t selector, std::vector<std::uint8_t>& out,
                     std::uint32_t qualifierSize = 0, const void* qualifier = nullptr) {
        // An improbable start value. If a read reported success without setting the size, the
        // resize below would make the buffer 0xDEAD bytes long and the callers' size checks would
        // fail.
        std::uint32_t size = 0xDEAD;
        // The length of the vector is what the driver is told about the caller's buffer, so
        // callers choose the capacity by sizing it beforehand.
        const auto status = DriverPropertyTable::getPropertyData(objects(), object, scope, selector, qualifierSize,
                                                                 qualifier, static_cast<std::uint32_t>(out.size()),
                                                                 &size, out.data());
        if (status == ok) {
            // Trims the buffer to what was written. After a refusal it keeps its full length, so
            // tests must look at the status first.
            out.resize(size);
        }
        return status;
    }

    // Reads a property of a known fixed size. The buffer is exactly as large as T, so a larger
    // property is refused instead of being cut short. The array parameter accepts only literals of
    // four characters plus the terminator.
    template <typename T>
    T value(std::uint32_t object, std::uint32_t scope, const char (&selector)[5]) {
        std::vector<std::uint8_t> out(sizeof(T));
        EXPECT_EQ(get(object, scope, fourCC(selector), out), ok) << selector;
        EXPECT_EQ(out.size(), sizeof(T)) << selector;
        T result{};
        // The checks above do not stop the test, so the copy is limited to the smaller of the two
        // sizes in case the driver returned an unexpected length.
        std::memcpy(&result, out.data(), std::min(out.size(), sizeof result));
        return result;
    }

    std::vector<std::uint32_t> list(std::uint32_t object, std::uint32_t scope, const char (&selector)[5]) {
        // Room for 16 ids, more than any list read through this helper. An empty list is a success
        // with size 0 and gives an empty vector.
        std::vector<std::uint8_t> out(64);
        EXPECT_EQ(get(object, scope, fourCC(selector), out), ok) << selector;
        std::vector<std::uint32_t> ids(out.size() / 4);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            std::memcpy(&ids[i], out.data() + 4 * i, 4);
        }
        return ids;
    }

    std::string string(std::uint32_t object, const char (&selector)[5]) {
        const auto ref = value<cf::StringRef>(object, glob, selector);
        // The read hands the caller a reference to release, and adopting it does so without an
        // extra retain. The returned text is built before this owner goes out of scope.
        const auto owned = cf::Retained<cf::StringRef>::adopt(ref);
        EXPECT_EQ(cf::retainCount(ref), 1) << "a new string for the caller";
        return cf::stringGetUTF8(ref);
    }

    std::unique_ptr<BrumeDriverState> state;
};

TEST_F(DriverPropertyTableTest, GoldenTableOverEveryObjectScopeAndSelector) {
    // The set removes the repeats, since selectors such as 'bcls' appear for many objects. Each
    // selector is then tried on every object, which also catches properties answered by an object
    // that should not have them.
    std::set<std::uint32_t> selectors{fourCC("zzzz")};
    for (const auto& row : goldenRows()) {
        selectors.insert(code(row.selector));
    }
    // The selectors whose value is a string reference. Each successful read gives the caller one
    // to release, so the loop below has to know them.
    const std::set<std::string> texts{"lnam", "lmak", "uid ", "muid"};

    // Covers the topologies with no control and with both; the one with only the volume has its
    // own test further down.
    for (const Controls controls : {Controls{false, false}, Controls{true, true}}) {
        showControls(controls);
        for (std::uint32_t object = 0; object <= 8; ++object) {
            for (const auto scope : {glob, inpt, outp, ptru}) {
                for (const auto selector : selectors) {
                    const Row* row = findRow(object, selector);
                    // A hidden control still exists as an object, but none of its properties may
                    // answer.
                    const bool shown = (object != 6 || controls.volume) && (object != 7 || controls.mute);
                    // All three conditions must hold: the tables list the property, its object is
                    // shown, and the scope applies. Unscoped rows answer in the global scope only,
                    // and 'ptru' matches nothing.
                    const bool has = row != nullptr && shown && (scope == glob || (row->scoped && scope != ptru));
                    const std::uint32_t size = has ? row->size(scope, controls) : 0;
                    // The object is judged before the property, so 0 and 8 give badObject for
                    // every selector, whereas object 5 or a hidden control gives an unknown
                    // property.
                    const std::int32_t status = object < 1 || object > 7 ? badObject : has ? ok : who;
                    const auto where = ::testing::Message() << "object " << object << " '" << text(scope) << "' '"
                                                            << text(selector) << "' controls " << controls.volume
                                                            << controls.mute;

                    EXPECT_EQ(DriverPropertyTable::hasProperty(objects(), object, scope, selector), has) << where;
                    EXPECT_EQ(DriverPropertyTable::isPropertySettable(objects(), object, scope, selector),
                              has && row->settable)
                        << where;
                    EXPECT_EQ(DriverPropertyTable::propertyDataSize(objects(), object, scope, selector),
                              (DriverPropertyTable::DataSize{status, size}))
                        << where;

                    // The value agrees with the size; only 'qmtr' refuses to be read.
                    std::vector<std::uint8_t> out(4096);
                    std::uint32_t outSize = 0xDEAD;
                    const auto read = DriverPropertyTable::getPropertyData(objects(), object, scope, selector, 0,
                                                                           nullptr, 4096, &outSize, out.data());
                    EXPECT_EQ(read, has && text(selector) == "qmtr" ? nope : status) << where;
                    // A property that is not there must leave the caller's size untouched, but
                    // 'qmtr' still reports its 24 bytes although the read itself is refused.
                    EXPECT_EQ(outSize, has ? size : 0xDEAD) << where;
                    if (read == ok && texts.contains(text(selector))) {
                        cf::StringRef string = nullptr;
                        std::memcpy(&string, out.data(), sizeof string);
                        // Checks that the bytes really are a string reference, then releases it.
                        // Without the release each pass of these nested loops would leak strings.
                        EXPECT_EQ(cf::getTypeID(string), cf::stringGetTypeID()) << where;
                        cf::release(string);
                    }
                }
            }
        }
    }
}

TEST_F(DriverPropertyTableTest, FixedNumbersTextsAndLists) {
    struct Number {
        std::uint32_t object;
        std::uint32_t scope;
        const char* selector;
        std::uint32_t value;
    };
    // The 'stdv' values name the parent of each object: 2 answers 1, while 3 and 6 answer 2. They
    // must agree with the 'ownd' lists checked below, which walk the same tree downwards. Note
    // that 'sflt' is 1 for the global and output scopes but 0 for input.
    const Number numbers[] = {
        {1, glob, "bcls", fourCC("aobj")}, {1, glob, "clas", fourCC("aplg")}, {1, glob, "stdv", 0},
        {2, glob, "bcls", fourCC("aobj")}, {2, glob, "clas", fourCC("adev")}, {2, glob, "stdv", 1},
        {2, glob, "tran", fourCC("virt")}, {2, glob, "clkd", 0},              {2, glob, "hidn", 0},
        {2, glob, "livn", 1},              {2, glob, "goin", 0},              {2, glob, "ring", 16384},
        {2, inpt, "dflt", 1},              {2, glob, "sflt", 1},              {2, inpt, "sflt", 0},
        {2, outp, "sflt", 1},              {2, outp, "ltnc", 0},              {2, glob, "saft", 0},
        {3, glob, "clas", fourCC("astr")}, {3, glob, "stdv", 2},              {3, glob, "sdir", 1},
        {4, glob, "sdir", 0},              {3, glob, "term", fourCC("micr")}, {4, glob, "term", fourCC("spkr")},
        {4, glob, "schn", 1},              {4, glob, "sact", 1},              {3, glob, "ltnc", 0},
        {6, glob, "bcls", fourCC("levl")}, {6, glob, "clas", fourCC("vlme")}, {6, glob, "stdv", 2},
        {6, glob, "cscp", fourCC("outp")}, {6, glob, "celm", 0},              {7, glob, "bcls", fourCC("togl")},
        {7, glob, "clas", fourCC("mute")}, {7, glob, "cscp", fourCC("outp")}, {7, glob, "bcvl", 0},
    };
    // Without this the rows for objects 6 and 7 would be refused as unknown. The default arguments
    // leave the mute off, which the expected 'bcvl' of 0 depends on.
    showControls({true, true});
    for (const auto& n : numbers) {
        std::vector<std::uint8_t> out(4);
        ASSERT_EQ(get(n.object, n.scope, code(n.selector), out), ok)
            << n.object << " " << n.selector;
        std::uint32_t value = 0;
        std::memcpy(&value, out.data(), 4);
        EXPECT_EQ(value, n.value) << n.object << " '" << text(n.scope) << "' " << n.selector;
    }

    EXPECT_EQ(string(1, "lnam"), "Brume");
    EXPECT_EQ(string(1, "lmak"), "Brume");
    EXPECT_EQ(string(2, "lnam"), "Brume");
    EXPECT_EQ(string(2, "uid "), "com.northfen.Brume.driver");
    EXPECT_EQ(string(2, "muid"), "com.northfen.Brume.driver.model");
    EXPECT_EQ(string(3, "lnam"), "Processed Input");
    EXPECT_EQ(string(4, "lnam"), "Processed Output");
    EXPECT_EQ(string(6, "lnam"), "Output Volume");
    EXPECT_EQ(string(7, "lnam"), "Output Mute");

    using Ids = std::vector<std::uint32_t>;
    // Vectors compare element by element, so the order is part of the contract: streams before
    // controls, and ids rising within each group.
    EXPECT_EQ(list(1, glob, "ownd"), (Ids{2}));
    EXPECT_EQ(list(1, glob, "dev#"), (Ids{2}));
    EXPECT_EQ(list(2, glob, "akin"), (Ids{2}));
    EXPECT_EQ(list(2, outp, "dch2"), (Ids{1, 2}));
    EXPECT_EQ(list(2, glob, "stm#"), (Ids{3, 4}));
    EXPECT_EQ(list(2, inpt, "stm#"), (Ids{3}));
    EXPECT_EQ(list(2, outp, "stm#"), (Ids{4}));
    EXPECT_EQ(list(2, glob, "ctrl"), (Ids{6, 7}));
    EXPECT_EQ(list(2, inpt, "ctrl"), (Ids{}));
    EXPECT_EQ(list(2, glob, "ownd"), (Ids{3, 4, 6, 7}));
    EXPECT_EQ(list(2, inpt, "ownd"), (Ids{3}));
    EXPECT_EQ(list(2, outp, "ownd"), (Ids{4, 6, 7}));
}

TEST_F(DriverPropertyTableTest, RatesCustomPropertyAndFormats) {
    EXPECT_EQ(value<double>(2, glob, "nsrt"), 48000.0);

    std::vector<std::uint8_t> out(96);
    ASSERT_EQ(get(2, glob, fourCC("nsr#"), out), ok);
    const double rates[] = {44100, 48000, 88200, 96000, 176400, 192000};
    for (std::size_t i = 0; i < 6; ++i) {
        // Each rate is offered as a range whose two ends are equal, meaning that exact rate and
        // nothing in between. Entries are 16 bytes, so 96000 is read at offset 48.
        asp::AudioValueRange range{};
        std::memcpy(&range, out.data() + 16 * i, sizeof range);
        EXPECT_EQ(range, (asp::AudioValueRange{rates[i], rates[i]})) << i;
    }

    // A single record of three words, which accounts for the 12 bytes in the golden table. It
    // announces 'qmtr', the property that can be sized and set but not read.
    const auto custom = value<std::array<std::uint32_t, 3>>(2, glob, "cust");
    EXPECT_EQ(custom, (std::array<std::uint32_t, 3>{fourCC("qmtr"), fourCC("plst"), 0}));

    ASSERT_EQ(device().requestStreamChannels(4, 6), 0);  // no host: at once
    const auto format = value<asp::AudioStreamBasicDescription>(4, glob, "pft ");
    // The physical format follows the width just requested: 6 channels of 32-bit samples take 24
    // bytes per frame, and with one frame per packet the packet size is also 24.
    EXPECT_EQ(format, (asp::AudioStreamBasicDescription{48000.0, fourCC("lpcm"), 9, 24, 1, 24, 6, 32, 0}));

    out.assign(2352, 0);
    ASSERT_EQ(get(3, glob, fourCC("sfma"), out), ok);
    std::size_t index = 0;
    // Channel counts vary slowest and rates fastest, so entry 8 is 2 channels at 88200 and starts
    // at byte 448. The list is the full set of choices and does not depend on the stream's current
    // width.
    for (const std::uint32_t channels : {1u, 2u, 4u, 6u, 8u, 12u, 16u}) {
        for (const double rate : rates) {
            asp::AudioStreamRangedDescription ranged{};
            std::memcpy(&ranged, out.data() + 56 * index++, sizeof ranged);
            EXPECT_EQ(ranged.mFormat.mChannelsPerFrame, channels);
            EXPECT_EQ(ranged.mFormat.mSampleRate, rate);
            EXPECT_EQ(ranged.mFormat.mFormatFlags, 9u);
            EXPECT_EQ(ranged.mSampleRateRange, (asp::AudioValueRange{rate, rate}));
        }
    }

    // The decibel range belongs to the volume control, so that control has to be shown before it
    // can be read.
    showControls({true, false});
    EXPECT_EQ(value<asp::AudioValueRange>(6, glob, "lcdr"), (asp::AudioValueRange{-96.0, 0.0}));
}

TEST_F(DriverPropertyTableTest, VolumeOnlyTopologyListsOneControlAndHidesTheMute) {
    // A mixed topology catches code that treats the two controls as one, which showing both or
    // neither would not reveal.
    showControls({true, false});
    EXPECT_EQ(list(2, glob, "ctrl"), (std::vector<std::uint32_t>{6}));
    EXPECT_EQ(list(2, outp, "ownd"), (std::vector<std::uint32_t>{4, 6}));
    // The registry still owns object 7, so the answer is an unknown property and not a bad object.
    EXPECT_EQ(DriverPropertyTable::propertyDataSize(objects(), 7, glob, fourCC("bcvl")).status, who);
    EXPECT_TRUE(DriverPropertyTable::isControlAvailable(objects(), objects().outputControl()));
    EXPECT_FALSE(DriverPropertyTable::isControlAvailable(objects(), objects().outputMuteControl()));
    // The input control is in the registry as well, yet it is not available and is absent from the
    // device's lists.
    EXPECT_FALSE(DriverPropertyTable::isControlAvailable(objects(), objects().inputControl()));
}

TEST_F(DriverPropertyTableTest, VolumeInDecibelsAndTheInPlaceConversions) {
    struct Case {
        float volume;
        float decibels;
    };
    // Decibels are 20 times the base-10 logarithm of the volume, so 0.5 gives about -6.0206. Zero
    // has no logarithm and reads as the floor of -96. The mute is on throughout and must not
    // change the reported volume.
    for (const Case c : {Case{1.0F, 0.0F}, Case{0.5F, -6.0206F}, Case{0.0F, -96.0F}}) {
        showControls({true, true}, c.volume, true);
        EXPECT_EQ(value<float>(6, glob, "lcsv"), c.volume);
        EXPECT_NEAR(value<float>(6, glob, "lcdv"), c.decibels, 1e-3);
        EXPECT_EQ(value<std::uint32_t>(7, glob, "bcvl"), 1u);
    }

    struct Conversion {
        const char* selector;
        float in;
        float out;
    };
    // 'lcds' turns decibels into a scalar and 'lcsd' does the reverse, both with clamping: 3 dB
    // becomes 1.0, a scalar of 2.0 becomes 0 dB, and 1e-6, which would be -120 dB, stops at -96.
    // Input that is not finite goes to the quiet end, so infinity gives -96 and not full volume.
    const Conversion conversions[] = {
        {"lcds", -96.0F, 0.0F}, {"lcds", 3.0F, 1.0F},      {"lcds", -6.0206F, 0.5F}, {"lcds", NAN, 0.0F},
        {"lcsd", 2.0F, 0.0F},   {"lcsd", 0.0F, -96.0F},    {"lcsd", 1e-6F, -96.0F},  {"lcsd", INFINITY, -96.0F},
        {"lcsd", 0.5F, -6.0206F},
    };
    for (const auto& c : conversions) {
        // In place, at an odd address.
        std::vector<std::uint8_t> buffer(5);
        // The value to convert travels in the output buffer itself, so the driver must read it
        // before writing the result over the same four bytes.
        std::memcpy(buffer.data() + 1, &c.in, 4);
        std::uint32_t size = 0;
        ASSERT_EQ(DriverPropertyTable::getPropertyData(objects(), 6, glob,
                                                       code(c.selector), 0,
                                                       nullptr, 4, &size, buffer.data() + 1),
                  ok);
        float out = 0;
        std::memcpy(&out, buffer.data() + 1, 4);
        EXPECT_NEAR(out, c.out, 1e-4) << c.selector << " " << c.in;
    }
}

TEST_F(DriverPropertyTableTest, ControlValuesFallBackToUnavailableWhileTheGateIsHeld) {
    // Publishes values that differ from the fallback in both controls. Otherwise the reads below
    // could not tell a fallback from a real value.
    showControls({true, true}, 0.25F, true);
    // A named object, so the gate stays held through both reads. They must still succeed and keep
    // the controls present, reporting full volume and no mute in place of the stored 0.25 and
    // mute.
    test::GateHolder holder{*device().outputTransport()};
    EXPECT_EQ(value<float>(6, glob, "lcsv"), 1.0F);
    EXPECT_EQ(value<std::uint32_t>(7, glob, "bcvl"), 0u);
}

TEST_F(DriverPropertyTableTest, ChannelLayoutFollowsTheScopesStream) {
    // Enough for the widest layout in this test, 12 + 20 * 16 = 332 bytes.
    std::vector<std::uint8_t> out(400);
    ASSERT_EQ(get(2, inpt, fourCC("srnd"), out), ok);
    ASSERT_EQ(out.size(), 52u);
    // Captures the buffer by reference, so each call decodes whatever the latest read left there.
    // Tag and bitmap must be zero because the layout is given entirely by its list of channel
    // descriptions.
    const auto labels = [&] {
        asp::AudioChannelLayout head{};
        std::memcpy(&head, out.data(), sizeof head);
        EXPECT_EQ(head.mChannelLayoutTag, 0u);
        EXPECT_EQ(head.mChannelBitmap, 0u);
        std::vector<std::uint32_t> result;
        for (std::uint32_t i = 0; i < head.mNumberChannelDescriptions; ++i) {
            asp::AudioChannelDescription description{};
            std::memcpy(&description, out.data() + asp::channelDescriptionOffset(i), sizeof description);
            EXPECT_EQ(description.mChannelFlags, 0u);
            EXPECT_EQ(description.mCoordinates[0], 0.0F);
            result.push_back(description.mChannelLabel);
        }
        return result;
    };
    EXPECT_EQ(labels(), (std::vector<std::uint32_t>{1, 2}));

    // Only the output stream is widened. The global scope must then describe 16 channels, which
    // shows that it follows the output stream and not the input.
    ASSERT_EQ(device().requestStreamChannels(4, 16), 0);
    // Filling with 0xFF proves that the driver writes the zero fields itself; in a zeroed buffer a
    // skipped field would go unnoticed.
    out.assign(400, 0xFF);
    ASSERT_EQ(get(2, glob, fourCC("srnd"), out), ok);
    ASSERT_EQ(out.size(), 332u);
    const auto sixteen = labels();
    std::vector<std::uint32_t> expected;
    const auto speakers = SpeakerLayout::speakers(16);
    for (const auto speaker : *speakers) {
        expected.push_back(rawValue(speaker));
    }
    EXPECT_EQ(sixteen, expected);
    // The expected list comes from the shared layout table, so one fixed number is checked as well
    // to catch a mistake in that table.
    EXPECT_EQ(sixteen[9], 36u);  // wide right

    // A width without a named layout: left, right, then unlabelled channels.
    ASSERT_TRUE(device().inputStream()->updateChannels(3));
    out.assign(400, 0);
    // The output is still 16 channels wide, so a result of three labels also proves that the input
    // scope uses the input stream.
    ASSERT_EQ(get(2, inpt, fourCC("srnd"), out), ok);
    EXPECT_EQ(labels(), (std::vector<std::uint32_t>{1, 2, 0xFFFFFFFF}));
}

TEST_F(DriverPropertyTableTest, ValueStepsAgainstTheCallersBuffer) {
    std::uint32_t size = 0xDEAD;
    std::uint8_t buffer[16] = {};
    // A 4-byte buffer for an 8-byte rate: refused, out size untouched.
    EXPECT_EQ(DriverPropertyTable::getPropertyData(objects(), 2, glob, fourCC("nsrt"), 0, nullptr, 4, &size, buffer),
              badSize);
    EXPECT_EQ(size, 0xDEADu);
    // A buffer larger than needed is accepted, and the size then reports the 8 bytes written
    // rather than the 16 offered.
    EXPECT_EQ(DriverPropertyTable::getPropertyData(objects(), 2, glob, fourCC("nsrt"), 0, nullptr, 16, &size, buffer),
              ok);
    EXPECT_EQ(size, 8u);
    double rate = 0;
    std::memcpy(&rate, buffer, 8);
    EXPECT_EQ(rate, 48000.0);
    // An empty list needs no buffer at all.
    EXPECT_EQ(DriverPropertyTable::getPropertyData(objects(), 3, glob, fourCC("ownd"), 0, nullptr, 0, &size, nullptr),
              ok);
    EXPECT_EQ(size, 0u);
    // 'qmtr' is sized but never read.
    EXPECT_EQ(DriverPropertyTable::getPropertyData(objects(), 2, glob, fourCC("qmtr"), 0, nullptr, 24, &size, buffer),
              nope);
    // The size was 0 before this call, so 24 was written even though the read was refused. A
    // buffer that is too small leaves the size alone instead.
    EXPECT_EQ(size, 24u);
}

TEST_F(DriverPropertyTableTest, AListThatGrewAfterItsSizeWasAskedIsRefusedNotOverrun) {
    showControls({true, false});
    // The first half of the usual exchange: the caller asks for the size, 4 bytes for one control,
    // and allocates that much.
    ASSERT_EQ(DriverPropertyTable::propertyDataSize(objects(), 2, glob, fourCC("ctrl")).size, 4u);
    // The topology grows before the caller comes back to read, so the list now needs 8 bytes.
    showControls({true, true});
    // The caller's buffer holds exactly the size it was told; the guard bytes after it stay.
    std::vector<std::uint8_t> buffer(4 + 8, 0xAB);
    std::uint32_t size = 0;
    EXPECT_EQ(DriverPropertyTable::getPropertyData(objects(), 2, glob, fourCC("ctrl"), 0, nullptr, 4, &size,
                                                   buffer.data()),
              badSize);
    // All 12 bytes are counted, not just the 8 guard bytes, so the refusal must not leave a
    // partial list in the caller's 4 bytes either.
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xAB), 12);
}

TEST_F(DriverPropertyTableTest, TranslatesOnlyTheDevicesUIDGivenAsAString) {
    const auto translate = [&](std::uint32_t qualifierSize, const void* qualifier) {
        std::vector<std::uint8_t> out(4);
        // The translation succeeds whatever qualifier it is given; an id of 0 is how it says that
        // no device matches.
        EXPECT_EQ(get(1, glob, fourCC("uidd"), out, qualifierSize, qualifier), ok);
        // Neither of the possible answers, so an id that was never written cannot pass for a match
        // or a miss.
        std::uint32_t id = 0xFFFF;
        std::memcpy(&id, out.data(), 4);
        return id;
    };
    const auto uid = cf::Retained<cf::StringRef>::adopt(cf::stringCreateWithUTF8("com.northfen.Brume.driver"));
    // The real identifier with a suffix added, so that comparing only the beginning would be
    // caught.
    const auto other = cf::Retained<cf::StringRef>::adopt(cf::stringCreateWithUTF8("com.northfen.Brume.driver.x"));
    const std::uint8_t bytes[] = {'c', 'o', 'm'};
    // A valid object of another type: the driver has to check the type before it compares the
    // reference as a string.
    const auto data = cf::Retained<cf::DataRef>::adopt(cf::dataCreate(bytes, 3));
    const cf::StringRef none = nullptr;

    // Qualifiers at an odd address: read without assuming alignment.
    std::uint8_t qualifier[9] = {};
    const auto at = [&](const void* ref) {
        // The qualifier is the reference itself and not the text, so the 8 bytes of the pointer
        // are copied. The buffer is shared, and each call replaces the reference from the one
        // before.
        std::memcpy(qualifier + 1, &ref, 8);
        return qualifier + 1;
    };
    EXPECT_EQ(translate(8, at(uid.get())), 2u);
    EXPECT_EQ(translate(8, at(other.get())), 0u);
    EXPECT_EQ(translate(8, at(data.get())), 0u);  // not a string
    EXPECT_EQ(translate(8, at(none)), 0u);
    // The bytes are a good reference, but the stated size is too short to hold one, so it must not
    // be used. The next line covers the opposite case, a full size with no data.
    EXPECT_EQ(translate(4, at(uid.get())), 0u);
    EXPECT_EQ(translate(8, nullptr), 0u);
}

TEST_F(DriverPropertyTableTest, RunningFollowsTheIOClients) {
    // Start and stop use the same client number, so the count of running clients returns to zero
    // and 'goin' drops back to 0.
    ASSERT_EQ(device().startIO(9), 0);
    EXPECT_EQ(value<std::uint32_t>(2, glob, "goin"), 1u);
    ASSERT_EQ(device().stopIO(9), 0);
    EXPECT_EQ(value<std::uint32_t>(2, glob, "goin"), 0u);
}

}  // namespace
}  // namespace brume
