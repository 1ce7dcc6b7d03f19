// Reference counting, type ids and value equality of the Core Foundation stand-in.
#include <CoreFoundation/CoreFoundation.hpp>

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace cf = platform::cf;

namespace {

// Checks reference counts, type ids, equality, refused input and copying through the public
// functions. References are held either raw, where each creation or retain needs its own release,
// or in a Retained, which releases at the end of its scope. uuidOf supplies repeatable bytes, so
// separate calls with the same argument give equal values: uuidOf(0x10) holds 0x10 through 0x1F.
constexpr cf::UUIDBytes uuidOf(std::uint8_t first) {
    cf::UUIDBytes value{};
    for (std::size_t i = 0; i < value.bytes.size(); ++i) {
        value.bytes[i] = static_cast<std::uint8_t>(first + i);
    }
    return value;
}

}  // namespace

TEST(CoreFoundationObject, RetainAndReleaseCountReferences) {
    const auto string = cf::stringCreateWithUTF8("Brume");
    ASSERT_NE(string, nullptr);
    EXPECT_EQ(cf::retainCount(string), 1);
    EXPECT_EQ(cf::retain(string), string);
    EXPECT_EQ(cf::retainCount(string), 2);
    cf::release(string);
    EXPECT_EQ(cf::retainCount(string), 1);
    cf::release(string);  // freed here; the leak check of the sanitizer build watches the rest

    // Null is accepted by all three calls, so code that holds an optional reference can retain and
    // release it without a test.
    EXPECT_EQ(cf::retain(nullptr), nullptr);
    cf::release(nullptr);
    EXPECT_EQ(cf::retainCount(nullptr), 0);
}

TEST(CoreFoundationObject, TypeIdsAreDistinctAndSurviveTheRefType) {
    const auto string = cf::Retained<cf::StringRef>::adopt(cf::stringCreateWithUTF8("x"));
    const std::uint8_t byte = 7;
    const auto data = cf::Retained<cf::DataRef>::adopt(cf::dataCreate(&byte, 1));
    const auto uuid = cf::Retained<cf::UUIDRef>::adopt(cf::uuidCreateFromUUIDBytes(uuidOf(1)));

    // The generic reference drops the static type, so the id has to come from the object itself.
    const cf::PropertyListRef asPlist = data.get();
    EXPECT_EQ(cf::getTypeID(asPlist), cf::dataGetTypeID());
    EXPECT_EQ(cf::getTypeID(string.get()), cf::stringGetTypeID());
    EXPECT_EQ(cf::getTypeID(uuid.get()), cf::uuidGetTypeID());
    EXPECT_EQ(cf::getTypeID(nullptr), cf::notATypeID);
    EXPECT_NE(cf::stringGetTypeID(), cf::dataGetTypeID());
    EXPECT_NE(cf::dataGetTypeID(), cf::uuidGetTypeID());
    EXPECT_NE(cf::stringGetTypeID(), cf::notATypeID);
}

TEST(CoreFoundationObject, EqualityIsByTypeAndValue) {
    const auto a = cf::Retained<cf::StringRef>::adopt(cf::stringCreateWithUTF8("com.northfen.Brume.driver"));
    const auto b = cf::Retained<cf::StringRef>::adopt(cf::stringCreateWithUTF8("com.northfen.Brume.driver"));
    // One character shorter than the others, so a comparison that stopped at the shorter length
    // would wrongly find it equal.
    const auto c = cf::Retained<cf::StringRef>::adopt(cf::stringCreateWithUTF8("com.northfen.Brume.drive"));
    const auto bytes = std::string{"com.northfen.Brume.driver"};
    const auto data = cf::Retained<cf::DataRef>::adopt(
        cf::dataCreate(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<cf::Index>(bytes.size())));

    EXPECT_NE(a.get(), b.get());
    EXPECT_TRUE(cf::equal(a.get(), b.get()));
    EXPECT_FALSE(cf::equal(a.get(), c.get()));
    EXPECT_FALSE(cf::equal(a.get(), data.get()));  // same bytes, other type
    EXPECT_FALSE(cf::equal(a.get(), nullptr));
    // Null equals nothing, not even another null, so a true result also tells the caller that both
    // references are set.
    EXPECT_FALSE(cf::equal(nullptr, nullptr));
    EXPECT_EQ(cf::stringGetUTF8(a.get()), "com.northfen.Brume.driver");
    EXPECT_EQ(cf::stringGetByteLength(a.get()), 25);
}

TEST(CoreFoundationObject, MalformedInputYieldsNoObject) {
    // 0x28 lacks the leading bits 10 that a continuation byte needs. The three bytes of the next
    // case would encode U+D800, which UTF-8 does not allow.
    EXPECT_EQ(cf::stringCreateWithUTF8(std::string_view{"\xC3\x28", 2}), nullptr);   // bad continuation
    EXPECT_EQ(cf::stringCreateWithUTF8(std::string_view{"\xED\xA0\x80", 3}), nullptr);  // surrogate
    // A null pointer is refused only when bytes are promised; with length 0, as further down, it
    // makes a valid empty object.
    EXPECT_EQ(cf::dataCreate(nullptr, 4), nullptr);
    const std::uint8_t byte = 0;
    EXPECT_EQ(cf::dataCreate(&byte, -1), nullptr);

    const auto accented = cf::Retained<cf::StringRef>::adopt(cf::stringCreateWithUTF8("Caf\xC3\xA9"));
    EXPECT_TRUE(accented);
    const auto empty = cf::Retained<cf::DataRef>::adopt(cf::dataCreate(nullptr, 0));
    ASSERT_TRUE(empty);
    EXPECT_EQ(cf::dataGetLength(empty.get()), 0);
}

TEST(CoreFoundationObject, DataKeepsItsOwnAlignedCopy) {
    std::array<std::uint8_t, 24> source{};
    for (std::size_t i = 0; i < source.size(); ++i) {
        source[i] = static_cast<std::uint8_t>(i);
    }
    const auto data = cf::Retained<cf::DataRef>::adopt(cf::dataCreate(source.data() + 0, 24));
    // Overwriting the source shows that the object made a copy: had it kept the pointer, the last
    // byte would read 0xFF instead of 23.
    source.fill(0xFF);
    const auto* bytes = cf::dataGetBytePtr(data.get());
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes) % 16, 0u);
    EXPECT_EQ(cf::dataGetLength(data.get()), 24);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[23], 23);
}

TEST(CoreFoundationObject, UUIDsCompareTheirBytesAndConstantsAreInterned) {
    const auto made = cf::Retained<cf::UUIDRef>::adopt(cf::uuidCreateFromUUIDBytes(uuidOf(0x10)));
    // Held raw because the caller owns no reference to a constant; the pointer stays usable for
    // the rest of the process.
    const auto constant = cf::uuidGetConstantUUIDWithBytes(uuidOf(0x10));
    EXPECT_TRUE(cf::equal(made.get(), constant));
    EXPECT_FALSE(cf::equal(made.get(), cf::uuidGetConstantUUIDWithBytes(uuidOf(0x11))));
    // Compares addresses, not values: the same bytes must lead to the very same object.
    EXPECT_EQ(cf::uuidGetConstantUUIDWithBytes(uuidOf(0x10)), constant);
    EXPECT_EQ(cf::uuidGetUUIDBytes(made.get()), uuidOf(0x10));

    cf::release(constant);  // constants ignore release
    cf::release(constant);
    EXPECT_EQ(cf::uuidGetUUIDBytes(constant), uuidOf(0x10));
}

TEST(CoreFoundationObject, RetainedOwnsExactlyOneReference) {
    const auto raw = cf::stringCreateWithUTF8("held");
    {
        // Adopting takes over the reference that creation returned, so the count stays at 1.
        // Copying adds a reference, moving only hands one over, and retaining adds one to a
        // pointer that someone else owns.
        auto first = cf::Retained<cf::StringRef>::adopt(raw);
        EXPECT_EQ(cf::retainCount(raw), 1);
        auto second = first;
        EXPECT_EQ(cf::retainCount(raw), 2);
        auto third = std::move(second);
        EXPECT_EQ(cf::retainCount(raw), 2);
        EXPECT_FALSE(second);  // a moved-from owner is empty
        const auto borrowed = cf::Retained<cf::StringRef>::retaining(raw);
        EXPECT_EQ(cf::retainCount(raw), 3);
        // Raises the count to 4. At the closing brace first, third and borrowed each release one,
        // while the emptied second releases nothing, which leaves 1.
        cf::retain(raw);  // one reference that outlives the scope
    }
    EXPECT_EQ(cf::retainCount(raw), 1);
    auto last = cf::Retained<cf::StringRef>::adopt(raw);
    // detach gives the reference back without releasing it, so the explicit release below is the
    // one that frees the string.
    EXPECT_EQ(last.detach(), raw);
    cf::release(raw);
}
