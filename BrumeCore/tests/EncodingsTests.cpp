// Base64, UUID text and the property-list dictionary check.
#include <BrumeCore/Base64.hpp>
#include <BrumeCore/PropertyList.hpp>
#include <BrumeCore/UUID.hpp>

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

}  // namespace

TEST(Base64, EncodesWithPadding) {
    // RFC 4648 test vectors.
    const std::pair<std::string, std::string> rows[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "+/8="},
    };
    for (const auto& [plain, encoded] : rows) {
        EXPECT_EQ(brume::base64::encode(bytesOf(plain)), encoded);
        EXPECT_EQ(brume::base64::decode(encoded), bytesOf(plain)) << encoded;
    }
}

TEST(Base64, RefusesAnythingButTheStrictForm) {
    for (const char* text : {"Zg", "Zg=", "Zm9v\n", "Zm 9v", "Zm9v====", "Z===", "=Zm9", "Zg==Zg==", "Zm9-", "Zm9_",
                             "Zh==", "Zm9=", "Zg=a"}) {
        EXPECT_FALSE(brume::base64::decode(text).has_value()) << text;
    }
}

TEST(UUID, WritesUpperCaseAndReadsEitherCase) {
    const auto lower = brume::UUID::make("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    const auto upper = brume::UUID::make("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    ASSERT_TRUE(lower && upper);
    EXPECT_EQ(*lower, *upper);
    EXPECT_EQ(lower->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    for (const char* text : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}",
                             "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF",
                             "G621E1F8-C36C-495A-93FC-0C247A3E6E5F", "E621E1F8 C36C-495A-93FC-0C247A3E6E5F"}) {
        EXPECT_FALSE(brume::UUID::make(text).has_value()) << text;
    }
}

TEST(UUID, GeneratesDistinctIdentifiers) {
    std::unordered_set<brume::UUID> seen;
    for (int i = 0; i < 100; ++i) {
        seen.insert(brume::UUID{});
    }
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_EQ(brume::UUID{}.uuidString()[14], '4');  // version 4
}

TEST(PropertyList, AcceptsDictionariesOnly) {
    const std::string xmlDictionary =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\"><dict><key>gain</key><real>0.5</real></dict></plist>\n";
    const std::string xmlArray = "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><integer>1</integer></array></plist>";
    // bplist00 holding {"a": 1}: dict marker, key ref 1, value ref 2; string "a"; integer 1; offsets; trailer.
    std::vector<std::uint8_t> binary = {'b', 'p', 'l', 'i', 's', 't', '0', '0',
                                        0xD1, 0x01, 0x02, 0x51, 'a', 0x10, 0x01,
                                        0x08, 0x0B, 0x0D,
                                        0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 3,
                                        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0F};
    EXPECT_TRUE(brume::propertylist::isDictionary(bytesOf(xmlDictionary)));
    EXPECT_TRUE(brume::propertylist::isDictionary(binary));
    EXPECT_TRUE(brume::propertylist::isDictionary(bytesOf("<plist><dict/></plist>")));

    EXPECT_FALSE(brume::propertylist::isDictionary(bytesOf(xmlArray)));
    EXPECT_FALSE(brume::propertylist::isDictionary({}));
    EXPECT_FALSE(brume::propertylist::isDictionary(bytesOf("not a property list")));
    auto truncated = binary;
    truncated.resize(binary.size() - 1);
    EXPECT_FALSE(brume::propertylist::isDictionary(truncated));
    // The same binary list with an integer where the key is: not a dictionary with text keys.
    auto integerKey = binary;
    integerKey[1 + 8 + 2] = 0x10;  // the key object becomes the integer 'a'
    EXPECT_FALSE(brume::propertylist::isDictionary(integerKey));
}
