// Property-list serialisation: equal lists give equal bytes whatever their dictionaries' insertion order, the
// bytes read back as the same list, large lists are written whole (the caller sees their length), and what
// cannot be written comes back as the platform's error.
#include <Foundation/PropertyListSerialization.hpp>

#include <CoreFoundation/CoreFoundation.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace platform::foundation {
namespace {

// Takes over the reference a create function returns, so that it is released when the Retained
// goes out of scope. The template deduces Ref, which lets the same helper wrap strings, numbers,
// data and dictionaries.
template <class Ref>
cf::Retained<Ref> adopt(Ref ref) {
    return cf::Retained<Ref>::adopt(ref);
}

// A state as a plug-in gives it, built in the order given.
cf::Retained<cf::DictionaryRef> state(bool reversed, std::int64_t version = 1) {
    // These locals give up their references when the function returns, so the result relies on the
    // dictionary holding its own references to its values.
    const auto name = adopt(cf::stringCreateWithUTF8("Echo"));
    const auto number = adopt(cf::numberCreateInt64(version));
    const auto gain = adopt(cf::numberCreateDouble(-6.5));
    const std::uint8_t bytes[] = {0, 1, 2, 0xff};
    const auto data = adopt(cf::dataCreate(bytes, sizeof bytes));
    const auto parameters = adopt(cf::dictionaryCreate({{"0", gain.get()}, {"1", number.get()}}));
    // Both branches insert the same four pairs and differ only in order. The results are equal as
    // dictionaries, yet a writer that followed insertion order would give different bytes for
    // them.
    if (reversed) {
        return adopt(cf::dictionaryCreate(
            {{"version", number.get()}, {"parameters", parameters.get()}, {"name", name.get()}, {"data", data.get()}}));
    }
    return adopt(cf::dictionaryCreate(
        {{"data", data.get()}, {"name", name.get()}, {"parameters", parameters.get()}, {"version", number.get()}}));
}

// Records a failure without stopping the test: the message comes from the error if one was set,
// and the caller carries on with an empty vector.
std::vector<std::uint8_t> write(cf::PropertyListRef list, PropertyListFormat format = PropertyListFormat::binary) {
    ErrorRef error;
    const auto bytes = PropertyListSerialization::dataWithPropertyList(list, format, 0, &error);
    EXPECT_TRUE(bytes.has_value()) << (error ? error->localizedDescription() : "");
    return bytes.value_or(std::vector<std::uint8_t>{});
}

TEST(PropertyListSerialization, EqualListsGiveEqualBytesThatReadBackAsTheList) {
    for (const auto format : {PropertyListFormat::binary, PropertyListFormat::xml}) {
        const auto first = write(state(false).get(), format);
        const auto second = write(state(true).get(), format);
        EXPECT_EQ(first, second);
        EXPECT_NE(first, write(state(false, 2).get(), format)) << "a changed value changes the bytes";

        // The bytes are read back through CoreFoundation's own call, which also reports the format
        // it found in them.
        const auto data = adopt(cf::dataCreate(first.data(), static_cast<cf::Index>(first.size())));
        cf::PropertyListFormat read{};
        const auto back = adopt(cf::propertyListCreateWithData(data.get(), &read));
        // Compared with the list built in the other order, since equality of dictionaries does not
        // depend on insertion order.
        EXPECT_TRUE(cf::equal(back.get(), state(true).get()));
        // The two format enums are separate types, so their raw values are compared; this needs
        // both to number their formats alike.
        EXPECT_EQ(static_cast<std::uint64_t>(read), static_cast<std::uint64_t>(format));
    }
    const auto binary = write(state(false).get());
    // An ASSERT and not an EXPECT, because begin() + 8 on a shorter result would run past its end.
    ASSERT_GE(binary.size(), 8u);
    EXPECT_EQ(std::string(binary.begin(), binary.begin() + 8), "bplist00");
}

TEST(PropertyListSerialization, LargeListsAreWrittenWhole) {
    // The output must be longer than the 600,000 bytes of the blob, since it also carries the key
    // and the list's own structure; a write cut off at some buffer size would come out shorter.
    const std::vector<std::uint8_t> blob(600'000, 0x42);
    const auto data = adopt(cf::dataCreate(blob.data(), static_cast<cf::Index>(blob.size())));
    const auto list = adopt(cf::dictionaryCreate({{"blob", data.get()}}));
    EXPECT_GT(write(list.get()).size(), blob.size());
}

TEST(PropertyListSerialization, WhatCannotBeWrittenGivesTheCocoaError) {
    // A URL is a valid CoreFoundation object but not a property-list type, so the dictionary
    // around it can be built and only writing it fails.
    const auto url = adopt(cf::urlCreateWithFileSystemPath("/tmp/View.bundle", true));
    const auto holdsURL = adopt(cf::dictionaryCreate({{"location", url.get()}}));
    struct Case {
        const char* name;
        cf::PropertyListRef list;
        PropertyListFormat format;
    };
    const auto valid = state(false);
    // The table borrows its pointers from holdsURL and valid, which outlive the loop. The last two
    // rows pair a writable list with a format that cannot be written, so that only the format can
    // cause the error.
    const Case cases[] = {
        {"no list", nullptr, PropertyListFormat::binary},
        {"a URL inside", holdsURL.get(), PropertyListFormat::binary},
        {"a URL inside, as XML", holdsURL.get(), PropertyListFormat::xml},
        {"the old text form", valid.get(), PropertyListFormat::openStep},
        {"no such format", valid.get(), static_cast<PropertyListFormat>(7)},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that an error left from the previous case cannot satisfy the
        // checks of this one.
        ErrorRef error;
        EXPECT_EQ(PropertyListSerialization::dataWithPropertyList(c.list, c.format, 0, &error), std::nullopt) << c.name;
        ASSERT_NE(error, nullptr) << c.name;
        EXPECT_EQ(error->domain(), "NSCocoaErrorDomain") << c.name;
        EXPECT_EQ(error->code(), PropertyListSerialization::writeInvalidError) << c.name;
        EXPECT_FALSE(error->localizedDescription().empty()) << c.name;
        EXPECT_EQ(PropertyListSerialization::dataWithPropertyList(c.list, c.format, 0, nullptr), std::nullopt)
            << "no error wanted: " << c.name;
    }
}

}  // namespace
}  // namespace platform::foundation
