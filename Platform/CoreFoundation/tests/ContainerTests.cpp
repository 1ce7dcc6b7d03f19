// Numbers, booleans, arrays, dictionaries and file URLs: their values, equality, ownership of what they
// hold, and the nesting bound.
#include <CoreFoundation/CoreFoundation.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace cf = platform::cf;

namespace {

// Checks numbers, booleans, containers and file URLs through their public functions, looking at
// values, equality and reference counts. The adopt and text helpers put each new reference in a
// Retained, so a temporary passed with get() lives until the end of its full expression, by which
// time the container being built has taken its own reference. nestedArrays builds the depth cases
// from the leaf outward.
template <class Ref>
cf::Retained<Ref> adopt(Ref ref) {
    return cf::Retained<Ref>::adopt(ref);
}

cf::Retained<cf::StringRef> text(std::string_view value) { return adopt(cf::stringCreateWithUTF8(value)); }

// `levels` arrays, each holding the next; the innermost holds `leaf`.
cf::Retained<cf::ArrayRef> nestedArrays(int levels, cf::TypeRef leaf) {
    // This array is level one, so the loop starts at 1: nestedArrays(3, leaf) adds two more and
    // gives [[[leaf]]]. A refused creation leaves inner empty, which ends the loop and reaches the
    // caller as an empty handle.
    auto inner = adopt(cf::arrayCreate({leaf}));
    for (int i = 1; i < levels && inner; ++i) {
        // The new array takes its reference to the old one before the assignment drops the
        // handle's, so the inner levels stay alive.
        inner = adopt(cf::arrayCreate({inner.get()}));
    }
    return inner;
}

}  // namespace

TEST(CoreFoundationContainers, EveryKindHasItsOwnTypeId) {
    const auto uuid = adopt(cf::uuidCreateFromUUIDBytes({}));
    const auto number = adopt(cf::numberCreateInt64(1));
    const auto array = adopt(cf::arrayCreate({number.get()}));
    const auto dictionary = adopt(cf::dictionaryCreate({{"k", number.get()}}));
    const auto url = adopt(cf::urlCreateWithFileSystemPath("/Library/Audio", true));
    const auto string = text("x");
    const auto data = adopt(cf::dataCreate(nullptr, 0));
    const std::vector<std::pair<cf::TypeRef, cf::TypeID>> objects{
        {string.get(), cf::stringGetTypeID()}, {data.get(), cf::dataGetTypeID()},
        {uuid.get(), cf::uuidGetTypeID()},     {number.get(), cf::numberGetTypeID()},
        {cf::booleanTrue(), cf::booleanGetTypeID()}, {array.get(), cf::arrayGetTypeID()},
        {dictionary.get(), cf::dictionaryGetTypeID()}, {url.get(), cf::urlGetTypeID()}};
    // Each object is compared with those before it, so the eight kinds give 28 pairs without
    // repeating one or comparing an object with itself.
    for (std::size_t i = 0; i < objects.size(); ++i) {
        EXPECT_EQ(cf::getTypeID(objects[i].first), objects[i].second) << i;
        EXPECT_NE(objects[i].second, cf::notATypeID);
        for (std::size_t j = 0; j < i; ++j) {
            EXPECT_NE(objects[i].second, objects[j].second) << i << " " << j;
            EXPECT_FALSE(cf::equal(objects[i].first, objects[j].first)) << i << " " << j;
        }
    }
}

TEST(CoreFoundationContainers, NumbersKeepTheirKindAndConvertOnlyExactly) {
    // isFloat picks which of integer and real feeds the creation; the other is filler. An empty
    // optional means that the conversion must refuse instead of rounding.
    struct Case {
        bool isFloat;
        std::int64_t integer;
        double real;
        std::optional<std::int64_t> asInteger;
        std::optional<double> asReal;
    };
    // From 2^53 upward a double can no longer hold each integer. 2^53 + 1 has no double of its
    // own, so the row for big + 1 expects no real value.
    constexpr auto big = std::int64_t{1} << 53;
    constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
    // The float rows probe both ends of the signed range: -2^63 is the lowest 64-bit integer and
    // converts, while 2^63 is one past the highest and does not. 2.5 and infinity have no integer
    // value either.
    const Case cases[] = {
        {false, -5, 0, -5, -5.0},
        {false, big, 0, big, 0x1p53},
        {false, big + 1, 0, big + 1, std::nullopt},
        {false, lowest, 0, lowest, std::nullopt},
        {true, 0, 3.0, 3, 3.0},
        {true, 0, 2.5, std::nullopt, 2.5},
        {true, 0, -0x1p63, lowest, -0x1p63},
        {true, 0, 0x1p63, std::nullopt, 0x1p63},
        {true, 0, std::numeric_limits<double>::infinity(), std::nullopt, std::numeric_limits<double>::infinity()},
    };
    for (const auto& c : cases) {
        const auto number = adopt(c.isFloat ? cf::numberCreateDouble(c.real) : cf::numberCreateInt64(c.integer));
        SCOPED_TRACE(c.isFloat ? std::to_string(c.real) : std::to_string(c.integer));
        EXPECT_EQ(cf::numberIsFloatType(number.get()), c.isFloat);
        EXPECT_EQ(cf::numberGetInt64(number.get()), c.asInteger);
        EXPECT_EQ(cf::numberGetDouble(number.get()), c.asReal);
    }
    EXPECT_EQ(cf::numberGetInt64(nullptr), std::nullopt);

    const auto one = adopt(cf::numberCreateInt64(1));
    const auto oneAgain = adopt(cf::numberCreateInt64(1));
    const auto oneFloat = adopt(cf::numberCreateDouble(1.0));
    // The two NaNs are separate objects, so the equality expected below cannot come from comparing
    // addresses.
    const auto nan = adopt(cf::numberCreateDouble(std::nan("")));
    const auto nanAgain = adopt(cf::numberCreateDouble(std::nan("")));
    const auto zero = adopt(cf::numberCreateDouble(0.0));
    const auto negativeZero = adopt(cf::numberCreateDouble(-0.0));
    EXPECT_TRUE(cf::equal(one.get(), oneAgain.get()));
    EXPECT_FALSE(cf::equal(one.get(), oneFloat.get())) << "an integer and a float are written apart";
    // Differs from the == of doubles, under which NaN is unequal to itself. Without this rule a
    // container holding a NaN could not equal its own copy after a round trip.
    EXPECT_TRUE(cf::equal(nan.get(), nanAgain.get()));
    // The == of doubles calls these two equal; here the sign of zero counts as part of the value.
    EXPECT_FALSE(cf::equal(zero.get(), negativeZero.get()));
}

TEST(CoreFoundationContainers, BooleansAreTwoEverlastingConstants) {
    EXPECT_TRUE(cf::booleanGetValue(cf::booleanTrue()));
    EXPECT_FALSE(cf::booleanGetValue(cf::booleanFalse()));
    EXPECT_FALSE(cf::booleanGetValue(nullptr));
    EXPECT_EQ(cf::booleanTrue(), cf::booleanTrue());
    EXPECT_FALSE(cf::equal(cf::booleanTrue(), cf::booleanFalse()));
    // No retain matches these two releases. A counted object would be freed by them, but the
    // constant must still read as true afterwards.
    cf::release(cf::booleanTrue());
    cf::release(cf::booleanTrue());
    EXPECT_TRUE(cf::booleanGetValue(cf::booleanTrue()));
}

TEST(CoreFoundationContainers, ArraysHoldTheirElementsInOrder) {
    const auto first = text("first");
    const auto second = adopt(cf::numberCreateInt64(2));
    {
        const auto array = adopt(cf::arrayCreate({first.get(), second.get(), first.get()}));
        ASSERT_TRUE(array);
        // One reference belongs to the handle and one to each of the two slots holding the string:
        // 1 + 2 = 3.
        EXPECT_EQ(cf::retainCount(first.get()), 3);
        EXPECT_EQ(cf::arrayGetCount(array.get()), 3);
        EXPECT_EQ(cf::arrayGetValueAtIndex(array.get(), 1), second.get());
        // With three elements the valid indexes are 0 to 2, so 3 and -1 test the first position
        // outside either end.
        EXPECT_EQ(cf::arrayGetValueAtIndex(array.get(), 3), nullptr);
        EXPECT_EQ(cf::arrayGetValueAtIndex(array.get(), -1), nullptr);

        // The two "first" strings here are new objects, so the arrays can be equal only by
        // comparing element values. Their handles go at the semicolon, and the array's own
        // references keep them alive.
        const auto same = adopt(cf::arrayCreate({text("first").get(), second.get(), text("first").get()}));
        const auto reordered = adopt(cf::arrayCreate({second.get(), first.get(), first.get()}));
        const auto shorter = adopt(cf::arrayCreate({first.get(), second.get()}));
        EXPECT_TRUE(cf::equal(array.get(), same.get()));
        EXPECT_FALSE(cf::equal(array.get(), reordered.get()));
        EXPECT_FALSE(cf::equal(array.get(), shorter.get()));
    }
    EXPECT_EQ(cf::retainCount(first.get()), 1) << "the array released what it held";
    // One null element refuses the whole array instead of being skipped. The result needs no
    // handle, as null carries no reference.
    EXPECT_EQ(cf::arrayCreate({first.get(), nullptr}), nullptr);
    const auto empty = adopt(cf::arrayCreate({}));
    EXPECT_EQ(cf::arrayGetCount(empty.get()), 0);
}

TEST(CoreFoundationContainers, DictionariesKeepInsertionOrderAndCompareWithoutIt) {
    const auto one = adopt(cf::numberCreateInt64(1));
    const auto two = adopt(cf::numberCreateInt64(2));
    const auto three = adopt(cf::numberCreateInt64(3));
    // The second "zeta" replaces the value but keeps the key's first position: slot 0 becomes zeta
    // with 3, slot 1 stays alpha with 2, and the count is 2.
    const auto dictionary = adopt(cf::dictionaryCreate({{"zeta", one.get()}, {"alpha", two.get()}, {"zeta", three.get()}}));
    ASSERT_TRUE(dictionary);
    EXPECT_EQ(cf::dictionaryGetCount(dictionary.get()), 2);
    EXPECT_EQ(cf::stringGetUTF8(cf::dictionaryGetKeyAtIndex(dictionary.get(), 0)), "zeta");
    EXPECT_EQ(cf::dictionaryGetValueAtIndex(dictionary.get(), 0), three.get()) << "a repeated key takes the last value";
    EXPECT_EQ(cf::stringGetUTF8(cf::dictionaryGetKeyAtIndex(dictionary.get(), 1)), "alpha");
    EXPECT_EQ(cf::dictionaryGetKeyAtIndex(dictionary.get(), 2), nullptr);
    EXPECT_EQ(cf::dictionaryGetValue(dictionary.get(), "alpha"), two.get());
    // The key is a different string object with the same text, so lookup has to go by content and
    // not by address.
    EXPECT_EQ(cf::dictionaryGetValue(dictionary.get(), text("alpha").get()), two.get());
    EXPECT_EQ(cf::dictionaryGetValue(dictionary.get(), "Alpha"), nullptr);
    EXPECT_EQ(cf::dictionaryGetValue(nullptr, "alpha"), nullptr);
    EXPECT_EQ(cf::retainCount(one.get()), 1) << "the replaced value is not kept";
    // The handle holds one reference and the dictionary the other.
    EXPECT_EQ(cf::retainCount(three.get()), 2);

    // Each of the next four dictionaries departs from the first in one respect: entry order, one
    // value, one key, or an extra entry. Only the change of order may still compare equal.
    const auto sameOtherOrder = adopt(cf::dictionaryCreate({{"alpha", two.get()}, {"zeta", three.get()}}));
    const auto otherValue = adopt(cf::dictionaryCreate({{"alpha", two.get()}, {"zeta", one.get()}}));
    const auto otherKey = adopt(cf::dictionaryCreate({{"alpha", two.get()}, {"eta", three.get()}}));
    const auto more = adopt(cf::dictionaryCreate({{"alpha", two.get()}, {"zeta", three.get()}, {"eta", one.get()}}));
    EXPECT_TRUE(cf::equal(dictionary.get(), sameOtherOrder.get()));
    EXPECT_FALSE(cf::equal(dictionary.get(), otherValue.get()));
    EXPECT_FALSE(cf::equal(dictionary.get(), otherKey.get()));
    EXPECT_FALSE(cf::equal(dictionary.get(), more.get()));

    // One bad entry refuses the whole dictionary, even when the others are good. The next case
    // does the same with a key, since the byte 0xFF never occurs in UTF-8.
    EXPECT_EQ(cf::dictionaryCreate({{"ok", one.get()}, {"missing", nullptr}}), nullptr);
    EXPECT_EQ(cf::dictionaryCreate({{std::string_view{"\xFF", 1}, one.get()}}), nullptr);
}

TEST(CoreFoundationContainers, ContainersNestAtMost512Deep) {
    const auto leaf = text("leaf");
    // Only containers count toward the depth: 512 arrays are allowed and the string inside them
    // adds nothing. One more container of either kind makes 513 and is refused.
    const auto deepest = nestedArrays(512, leaf.get());
    ASSERT_TRUE(deepest);
    EXPECT_FALSE(adopt(cf::arrayCreate({deepest.get()})));
    EXPECT_FALSE(adopt(cf::dictionaryCreate({{"k", deepest.get()}})));
    // The dictionary counts as a level like an array: 511 + 1 = 512 is accepted, and the array put
    // around it below would be the 513th.
    const auto inDictionary = adopt(cf::dictionaryCreate({{"k", nestedArrays(511, leaf.get()).get()}}));
    ASSERT_TRUE(inDictionary);
    EXPECT_FALSE(adopt(cf::arrayCreate({inDictionary.get()})));
    // The two chains share no object, so the comparison has to go down through all 512 levels to
    // the leaf text.
    EXPECT_TRUE(cf::equal(deepest.get(), nestedArrays(512, text("leaf").get()).get()));
}

TEST(CoreFoundationContainers, FileURLsHoldAPathAndADirectoryFlag) {
    const auto bundle = adopt(cf::urlCreateWithFileSystemPath("/Library/Audio/Plug-Ins/Components/Gain.component", true));
    ASSERT_TRUE(bundle);
    EXPECT_EQ(cf::urlGetFileSystemPath(bundle.get()), "/Library/Audio/Plug-Ins/Components/Gain.component");
    EXPECT_TRUE(cf::urlHasDirectoryPath(bundle.get()));
    const auto asFile = adopt(cf::urlCreateWithFileSystemPath("/Library/Audio/Plug-Ins/Components/Gain.component", false));
    EXPECT_FALSE(cf::equal(bundle.get(), asFile.get()));
    // The temporary handle lasts until the whole expression ends, so the pointer from get() stays
    // valid during the comparison.
    EXPECT_TRUE(cf::equal(bundle.get(), adopt(cf::urlCreateWithFileSystemPath(
                                            "/Library/Audio/Plug-Ins/Components/Gain.component", true)).get()));
    EXPECT_EQ(cf::urlCreateWithFileSystemPath("", true), nullptr);
    // 0xC3 opens a two-byte sequence, but the path ends there, so the UTF-8 check fails.
    EXPECT_EQ(cf::urlCreateWithFileSystemPath(std::string_view{"/\xC3", 2}, false), nullptr);
    EXPECT_EQ(cf::urlGetFileSystemPath(nullptr), "");
}
