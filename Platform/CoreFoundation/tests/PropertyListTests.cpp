// Property lists: round trips in both formats, deterministic bytes, lists from elsewhere (hand-made XML and
// binary), and the lists and objects that are refused.
#include <CoreFoundation/CoreFoundation.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace cf = platform::cf;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks the property list reader and writer by round trips, by one pinned byte sequence and by
// hand-built lists in both formats. The helpers turn text or byte vectors into data objects, pass
// them through read or write, and return handles that are empty when the input was refused.
// binaryList, container and asciiString assemble binary lists without using the writer, so a
// mistake shared by reader and writer, which a round trip would hide, can still show.
template <class Ref>
cf::Retained<Ref> adopt(Ref ref) {
    return cf::Retained<Ref>::adopt(ref);
}

cf::Retained<cf::StringRef> text(std::string_view value) { return adopt(cf::stringCreateWithUTF8(value)); }
cf::Retained<cf::NumberRef> integer(std::int64_t value) { return adopt(cf::numberCreateInt64(value)); }

cf::Retained<cf::DataRef> dataOf(std::string_view bytes) {
    return adopt(cf::dataCreate(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<cf::Index>(bytes.size())));
}

// Copies the bytes out, so the result may outlive a temporary handle, as in
// bytesOf(write(...).get()).
Bytes bytesOf(cf::DataRef data) {
    const auto* p = cf::dataGetBytePtr(data);
    return Bytes(p, p + cf::dataGetLength(data));
}

cf::Retained<cf::TypeRef> read(std::string_view bytes, cf::PropertyListFormat* format = nullptr) {
    return adopt(cf::propertyListCreateWithData(dataOf(bytes).get(), format));
}

// The view carries an explicit length, so the zero bytes that binary lists are full of do not end
// it early.
cf::Retained<cf::TypeRef> read(const Bytes& bytes) {
    return read(std::string_view{reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

cf::Retained<cf::DataRef> write(cf::TypeRef object, cf::PropertyListFormat format, std::string* error = nullptr) {
    return adopt(cf::propertyListCreateData(object, format, error));
}

// Adds the declaration and the plist element, so that each case spells out only the part it tests.
std::string xmlList(std::string_view body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + std::string{body} + "\n</plist>\n";
}

// A binary list assembled by hand, objects given as their encoded bytes with two-byte references.
Bytes binaryList(const std::vector<Bytes>& objects, std::uint16_t root = 0) {
    Bytes out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::uint32_t> offsets;
    for (const auto& object : objects) {
        // Offsets count from the start of the list, header included, so the first object is at 8.
        offsets.push_back(static_cast<std::uint32_t>(out.size()));
        out.insert(out.end(), object.begin(), object.end());
    }
    // Taken before the offsets are appended, because the trailer must say where the table starts,
    // not where it ends.
    const auto table = static_cast<std::uint64_t>(out.size());
    for (const auto offset : offsets) {
        // Most significant byte first, four bytes per offset: 0x0108 is written as 00 00 01 08.
        for (int shift = 24; shift >= 0; shift -= 8) {
            out.push_back(static_cast<std::uint8_t>(offset >> shift));
        }
    }
    const auto bigEndian8 = [&](std::uint64_t value) {
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    };
    // The trailer opens with six zero bytes, then the width of an offset, 4, and of a reference,
    // 2. These must agree with the loop above and with container, or the reader would split the
    // table and the references wrongly. The object count, root index and table position follow in
    // eight bytes each.
    out.insert(out.end(), {0, 0, 0, 0, 0, 0, 4, 2});
    bigEndian8(objects.size());
    bigEndian8(root);
    bigEndian8(table);
    return out;
}

Bytes container(std::uint8_t kind, const std::vector<std::uint16_t>& references) {
    Bytes out;
    // A dictionary lists all its keys first and then all its values, but its count is the number
    // of pairs: {1, 2} is one entry with key 1 and value 2.
    const std::size_t count = kind == 0xD ? references.size() / 2 : references.size();
    if (count < 15) {
        // Small counts share the marker byte with the kind: an array of two gives 0xA2.
        out.push_back(static_cast<std::uint8_t>(kind << 4 | count));
    } else {
        // Fifteen or more do not fit beside the kind, so the low half is set to 0xF and an integer
        // object follows, where 0x11 marks a two-byte value. An array of 20 starts with AF 11 00
        // 14.
        out.insert(out.end(), {static_cast<std::uint8_t>(kind << 4 | 0xF), 0x11, static_cast<std::uint8_t>(count >> 8),
                               static_cast<std::uint8_t>(count)});
    }
    for (const auto reference : references) {
        out.push_back(static_cast<std::uint8_t>(reference >> 8));
        out.push_back(static_cast<std::uint8_t>(reference));
    }
    return out;
}

Bytes asciiString(std::string_view value) {
    // The length sits in the low four bits, so value must stay below 15 bytes: "key" gives 0x53,
    // and 0x5F would announce a separate length.
    Bytes out{static_cast<std::uint8_t>(0x50 | value.size())};
    for (const char c : value) {
        out.push_back(static_cast<std::uint8_t>(c));
    }
    return out;
}

// Every kind a list carries, nested.
cf::Retained<cf::DictionaryRef> sampleState() {
    // The NaN can take part in round trips because cf::equal treats two NaN numbers as equal.
    const auto parameters = adopt(cf::arrayCreate({integer(-3).get(), adopt(cf::numberCreateDouble(0.25)).get(),
                                                   adopt(cf::numberCreateDouble(std::nan(""))).get()}));
    const auto inner = adopt(cf::dictionaryCreate({{"empty", adopt(cf::arrayCreate({})).get()},
                                                   {"none", adopt(cf::dictionaryCreate({})).get()}}));
    // The name mixes ASCII with a two-byte and a four-byte character, the latter needing a
    // surrogate pair in UTF-16. The two limits cover both ends of the integer range, and the data
    // is given its length so that its leading zero byte is kept.
    return adopt(cf::dictionaryCreate({
        {"name", text("Gain \xC3\xA9galiseur \xF0\x9F\x8E\xB5").get()},
        {"type", integer(0x61756678).get()},
        {"limits", adopt(cf::arrayCreate({integer(std::numeric_limits<std::int64_t>::min()).get(),
                                          integer(std::numeric_limits<std::int64_t>::max()).get()})).get()},
        {"bypass", cf::booleanFalse()},
        {"enabled", cf::booleanTrue()},
        {"data", dataOf(std::string_view{"\x00\x01\xFF", 3}).get()},
        {"parameters", parameters.get()},
        {"inner", inner.get()},
    }));
}

}  // namespace

TEST(CoreFoundationPropertyList, BothFormatsRoundTripEveryKind) {
    const auto state = sampleState();
    ASSERT_TRUE(state);
    for (const auto format : {cf::PropertyListFormat::binary, cf::PropertyListFormat::xml}) {
        SCOPED_TRACE(static_cast<int>(format));
        const auto bytes = write(state.get(), format);
        ASSERT_TRUE(bytes);
        const auto written = bytesOf(bytes.get());
        const std::string prefix = format == cf::PropertyListFormat::binary ? "bplist00" : "<?xml";
        // Looks at the raw start of the output, so a writer that ignored the requested format is
        // caught even if the reader copes with both.
        EXPECT_EQ(std::string(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(prefix.size())), prefix);
        cf::PropertyListFormat readFormat{};
        const auto back = adopt(cf::propertyListCreateWithData(bytes.get(), &readFormat));
        ASSERT_TRUE(back);
        // The reader is not told the format; it has to recognise it from the bytes and report it
        // back.
        EXPECT_EQ(readFormat, format);
        EXPECT_TRUE(cf::equal(back.get(), state.get()));
        EXPECT_EQ(cf::getTypeID(back.get()), cf::dictionaryGetTypeID());
    }
    // A lone scalar is a list too.
    const auto lone = read(bytesOf(write(text("alone").get(), cf::PropertyListFormat::binary).get()));
    EXPECT_TRUE(cf::equal(lone.get(), text("alone").get()));
}

TEST(CoreFoundationPropertyList, BinaryBytesArePinned) {
    // {"b": [true, "é"], "a": 1}: keys sorted, objects numbered depth first, refs and offsets one byte each.
    const auto list = adopt(cf::dictionaryCreate(
        {{"b", adopt(cf::arrayCreate({cf::booleanTrue(), text("\xC3\xA9").get()})).get()}, {"a", integer(1).get()}}));
    // The offsets follow from the sizes: the header takes 8 bytes and the dictionary 5, so "a"
    // starts at 13, or 0x0D. The last object ends at 26, which is the table position 0x1A in the
    // trailer, after the count of 7 and the root 0.
    const Bytes expected{'b', 'p', 'l', 'i', 's', 't', '0', '0',
                         0xD2, 0x01, 0x03, 0x02, 0x04,  // 0: the dictionary, keys then values
                         0x51, 'a', 0x10, 0x01, 0x51, 'b',  // 1: "a", 2: 1, 3: "b"
                         0xA2, 0x05, 0x06, 0x09,  // 4: the array, 5: true
                         0x61, 0x00, 0xE9,  // 6: "é" in UTF-16
                         0x08, 0x0D, 0x0F, 0x11, 0x13, 0x16, 0x17,  // offsets
                         0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1A};
    EXPECT_EQ(bytesOf(write(list.get(), cf::PropertyListFormat::binary).get()), expected);
}

TEST(CoreFoundationPropertyList, EqualObjectsGiveEqualBinaryBytes) {
    const auto one = integer(1);
    const auto forward = adopt(cf::dictionaryCreate({{"a", one.get()}, {"b", text("x").get()}, {"c", cf::booleanTrue()}}));
    const auto backward = adopt(cf::dictionaryCreate({{"c", cf::booleanTrue()}, {"b", text("x").get()}, {"a", one.get()}}));
    const auto first = bytesOf(write(forward.get(), cf::PropertyListFormat::binary).get());
    EXPECT_EQ(first, bytesOf(write(backward.get(), cf::PropertyListFormat::binary).get()));
    // Reading the bytes and writing them again must change nothing, so the order of entries in the
    // parsed objects may not leak into the output.
    EXPECT_EQ(first, bytesOf(write(read(first).get(), cf::PropertyListFormat::binary).get()));
    // Equal data values in many places: every list built alike gives the same bytes.
    const auto repeated = [] {
        // The handles keep the 64 equal but separate objects alive, since values holds bare
        // pointers.
        std::vector<cf::Retained<cf::DataRef>> blobs;
        std::vector<cf::TypeRef> values;
        for (int i = 0; i < 64; ++i) {
            blobs.push_back(dataOf(std::string_view{"\x00\x01\xFF", 3}));
            values.push_back(blobs.back().get());
        }
        return bytesOf(write(adopt(cf::arrayCreate(values)).get(), cf::PropertyListFormat::binary).get());
    };
    const auto firstRepeated = repeated();
    for (int i = 0; i < 20; ++i) {
        std::vector<std::unique_ptr<char[]>> padding;  // moves the next objects elsewhere in memory
        // The block grows from 1 byte to 77,768 and is held while the list is built again. Output
        // that depended on object addresses, for instance through the order of equal values, could
        // then differ between rounds.
        padding.emplace_back(new char[static_cast<std::size_t>(i) * 4093 + 1]);
        EXPECT_EQ(repeated(), firstRepeated);
    }
    const auto state = bytesOf(write(sampleState().get(), cf::PropertyListFormat::binary).get());
    EXPECT_EQ(state, bytesOf(write(sampleState().get(), cf::PropertyListFormat::binary).get()));
    EXPECT_EQ(state, bytesOf(write(read(state).get(), cf::PropertyListFormat::binary).get()));
}

TEST(CoreFoundationPropertyList, ReadsListsWrittenElsewhere) {
    // "version" appears twice, so six pairs make five entries and the later value, 2, must win
    // over -65536.
    const auto fromXML = read(xmlList("<dict><key>version</key><integer>-65536</integer>"
                                      "<key>data</key><data>AAH/</data><key>gain</key><real>-6.5</real>"
                                      "<key>names</key><array><string>L</string><string>R &amp; C</string></array>"
                                      "<key>on</key><true/><key>version</key><integer>2</integer></dict>"));
    ASSERT_TRUE(fromXML);
    const auto dictionary = static_cast<cf::DictionaryRef>(fromXML.get());
    EXPECT_EQ(cf::dictionaryGetCount(dictionary), 5);
    EXPECT_EQ(cf::numberGetInt64(static_cast<cf::NumberRef>(cf::dictionaryGetValue(dictionary, "version"))), 2);
    EXPECT_EQ(cf::numberGetDouble(static_cast<cf::NumberRef>(cf::dictionaryGetValue(dictionary, "gain"))), -6.5);
    EXPECT_EQ(bytesOf(static_cast<cf::DataRef>(cf::dictionaryGetValue(dictionary, "data"))), (Bytes{0, 1, 0xFF}));
    const auto names = static_cast<cf::ArrayRef>(cf::dictionaryGetValue(dictionary, "names"));
    EXPECT_EQ(cf::stringGetUTF8(static_cast<cf::StringRef>(cf::arrayGetValueAtIndex(names, 1))), "R & C");
    // Comparing addresses is enough here, because the reader has to return the shared constant for
    // true.
    EXPECT_EQ(cf::dictionaryGetValue(dictionary, "on"), cf::booleanTrue());

    // {"key": [1, "key"]}, the string shared by both references.
    const auto fromBinary = read(binaryList({container(0xD, {1, 2}), asciiString("key"), container(0xA, {3, 1}), {0x10, 0x01}}));
    const auto expected = adopt(cf::dictionaryCreate({{"key", adopt(cf::arrayCreate({integer(1).get(), text("key").get()})).get()}}));
    EXPECT_TRUE(cf::equal(fromBinary.get(), expected.get()));
}

TEST(CoreFoundationPropertyList, RefusesWhatItCannotRepresentOrShouldNotTake) {
    std::string deepXML;
    // Far past the bound of 512, and deep enough that a parser making a nested call for each level
    // could run out of stack before it refused.
    for (int i = 0; i < 30000; ++i) {
        deepXML += "<array>";
    }
    for (int i = 0; i < 30000; ++i) {
        deepXML += "</array>";
    }
    const auto nested = [](int levels) {
        std::string body;
        for (int i = 0; i < levels; ++i) {
            body += "<array>";
        }
        body += "<true/>";
        for (int i = 0; i < levels; ++i) {
            body += "</array>";
        }
        return xmlList(body);
    };
    // Levels of two references to the next: 40 of them make 2^40 nodes from a few hundred bytes.
    const auto bomb = [](std::uint16_t levels) {
        std::vector<Bytes> objects;
        for (std::uint16_t i = 0; i < levels; ++i) {
            // Both references name the next object, so each level doubles the expansion: bomb(3)
            // stores four objects but expands to 1 + 2 + 4 + 8 = 15 nodes.
            objects.push_back(container(0xA, {static_cast<std::uint16_t>(i + 1), static_cast<std::uint16_t>(i + 1)}));
        }
        objects.push_back({0x10, 0x00});
        return binaryList(objects);
    };
    // One reference per level, so only the depth grows and the nesting bound is tested apart from
    // the expansion.
    const auto chain = [](std::uint16_t levels) {
        std::vector<Bytes> objects;
        for (std::uint16_t i = 0; i < levels; ++i) {
            objects.push_back(container(0xA, {static_cast<std::uint16_t>(i + 1)}));
        }
        objects.push_back({0x09});
        return binaryList(objects);
    };

    // The bytes are std::string so that the last case can carry its NUL by an explicit length of
    // 34. The integer case is 2^63, one above the signed maximum. The truncated list stops after a
    // one-entry dictionary and its two references, with no key, value or trailer behind them.
    const std::vector<std::pair<const char*, std::string>> refused{
        {"empty", ""},
        {"not a list", "Brume"},
        {"the old text form", "{ name = Gain; version = 1; }"},
        {"a date", xmlList("<dict><key>when</key><date>2024-01-01T00:00:00Z</date></dict>")},
        {"an integer past the signed range", xmlList("<integer>9223372036854775808</integer>")},
        {"text that is not UTF-8", xmlList("<string>\xFF\xFE</string>")},
        {"513 containers deep", nested(513)},
        {"30,000 containers deep", xmlList(deepXML)},
        {"a truncated binary list", "bplist00\xD1\x01\x02"},
        {"a NUL character in XML", xmlList(std::string{"<dict><key>a\0b</key><true/></dict>", 34})},
    };
    for (const auto& [what, bytes] : refused) {
        EXPECT_FALSE(read(bytes)) << what;
    }
    // These three lie just inside the limits, which shows that the refusals come from the bound
    // itself: 512 levels, the lowest integer -2^63, and shared references that expand only a
    // little.
    EXPECT_TRUE(read(nested(512)));
    EXPECT_TRUE(read(xmlList("<integer>-9223372036854775808</integer>")));
    EXPECT_TRUE(read(bomb(3)));
    EXPECT_FALSE(read(bomb(40))) << "shared references that expand";
    // Reference 0 is the array's own index, so following it would never reach an end.
    EXPECT_FALSE(read(binaryList({container(0xA, {0})}))) << "an array holding itself";
    EXPECT_FALSE(read(binaryList({container(0xD, {1, 2}), asciiString(std::string_view{"a\0b", 3}), {0x09}})))
        << "a key with a NUL character";
    // 0x62 marks a UTF-16 string of two units, here 0x0061 and 0x0000. It reaches the reader by
    // another encoding than the ASCII key above, so the NUL has to be caught in both.
    EXPECT_FALSE(read(binaryList({container(0xD, {1, 2}), {0x62, 0x00, 0x61, 0x00, 0x00}, {0x09}})))
        << "a UTF-16 key with a NUL character";
    EXPECT_FALSE(read(binaryList({container(0xA, {1}), asciiString(std::string_view{"a\0b", 3})})))
        << "a NUL character in a value, which the reader would cut short";
    // The final object is a boolean and adds no level, so chain(512) sits exactly at the bound.
    EXPECT_TRUE(read(chain(512)));
    EXPECT_FALSE(read(chain(513))) << "a binary chain past the nesting bound";
    EXPECT_EQ(cf::propertyListCreateWithData(nullptr), nullptr);
}

TEST(CoreFoundationPropertyList, RefusesToWriteWhatNoListCarries) {
    const auto uuid = adopt(cf::uuidCreateFromUUIDBytes({}));
    const auto url = adopt(cf::urlCreateWithFileSystemPath("/tmp", true));
    const auto withUUID = adopt(cf::arrayCreate({text("ok").get(), uuid.get()}));
    const auto withURL = adopt(cf::dictionaryCreate({{"location", url.get()}}));
    // NUL is well-formed UTF-8, so the string object can be created; the refusal has to come from
    // the writer. The explicit length keeps the text from ending at the NUL.
    const auto withNul = adopt(cf::arrayCreate({text(std::string_view{"a\0b", 3}).get()}));
    const auto nulKey = adopt(cf::dictionaryCreate({{std::string_view{"a\0b", 3}, cf::booleanTrue()}}));
    // Each reason is a fragment that the error message must contain, not the full text. The
    // pointers are borrowed from the handles above, which must outlive the loop.
    const std::vector<std::pair<cf::TypeRef, std::string>> cases{{withUUID.get(), "a UUID"}, {withURL.get(), "a URL"},
                                                                 {withNul.get(), "NUL"},     {nulKey.get(), "NUL"},
                                                                 {nullptr, "no property list"}};
    for (const auto& [object, reason] : cases) {
        for (const auto format : {cf::PropertyListFormat::binary, cf::PropertyListFormat::xml}) {
            // Fresh for each format, so a message left by the binary writer cannot satisfy the
            // check for XML.
            std::string error;
            EXPECT_FALSE(write(object, format, &error)) << reason;
            EXPECT_NE(error.find(reason), std::string::npos) << error;
        }
    }

}
