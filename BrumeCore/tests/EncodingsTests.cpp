// Base64, UUID text and the property-list dictionary check.
#include <BrumeCore/Base64.hpp>
#include <BrumeCore/PropertyList.hpp>
#include <BrumeCore/UUID.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <pthread.h>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

// A binary list {"a": chain}, where the chain is `levels` arrays, each holding `width` references to the next
// and the last one empty. Three-byte references and offsets, so the chain may be long.
std::vector<std::uint8_t> binaryChain(int levels, int width) {
    std::vector<std::uint8_t> bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::size_t> offsets;
    const auto put = [&](std::uint64_t value, int size) {
        for (int shift = 8 * (size - 1); shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    };
    const int key = levels + 1;
    offsets.push_back(bytes.size());
    bytes.push_back(0xD1);
    put(static_cast<std::uint64_t>(key), 3);
    put(1, 3);
    for (int level = 1; level <= levels; ++level) {
        offsets.push_back(bytes.size());
        if (level == levels) {
            bytes.push_back(0xA0);
            continue;
        }
        bytes.push_back(static_cast<std::uint8_t>(0xA0 | width));
        for (int i = 0; i < width; ++i) {
            put(static_cast<std::uint64_t>(level + 1), 3);
        }
    }
    offsets.push_back(bytes.size());
    bytes.insert(bytes.end(), {0x51, 'a'});
    const auto table = bytes.size();
    for (const auto offset : offsets) {
        put(offset, 3);
    }
    bytes.insert(bytes.end(), 6, 0);
    bytes.insert(bytes.end(), {3, 3});
    put(offsets.size(), 8);
    put(0, 8);
    put(table, 8);
    return bytes;
}

// The check run on a thread with a small stack, as a dispatch queue's worker might have.
bool isDictionaryOnSmallStack(const std::vector<std::uint8_t>& bytes) {
    struct Job {
        const std::vector<std::uint8_t>* bytes;
        bool result;
    } job{&bytes, false};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 512 * 1024);
    pthread_t thread;
    const int created = pthread_create(
        &thread, &attributes,
        [](void* argument) -> void* {
            auto* running = static_cast<Job*>(argument);
            running->result = brume::propertylist::isDictionary(*running->bytes);
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(created, 0);
    if (created == 0) {
        pthread_join(thread, nullptr);
    }
    return job.result;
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

TEST(PropertyList, XmlDictionariesPairEveryKeyWithAValue) {
    const std::pair<const char*, bool> rows[] = {
        {"<plist><dict><key>a</key><string>b</string><key>dangling</key></dict></plist>", false},
        {"<plist><dict><key>dangling</key></dict></plist>", false},
        {"<plist><dict><key>a</key><array><dict><key>x</key><true/><key>y</key></dict></array></dict></plist>", false},
        {"<plist><dict><key>a</key><dict><key>x</key></dict></dict></plist>", false},
        // The empty key in either spelling.
        {"<plist><dict><key/><string>b</string></dict></plist>", true},
        {"<plist><dict><key /><string>b</string></dict></plist>", true},
        {"<plist><dict><key></key><string>b</string></dict></plist>", true},
        {"<plist><dict><key>a</key><key/></dict></plist>", false},
        // Markup that only looks like keys: in a comment, in character data, in a declaration, in an attribute.
        {"<plist><dict><key>a</key><!-- <key>x</key> --><string>v</string></dict></plist>", true},
        {"<plist><dict><key>a</key><string><![CDATA[<key>x</key>]]></string></dict></plist>", true},
        {"<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY e \"<key/>\">]><plist><dict><key>a</key><true/></dict>"
         "</plist>",
         true},
        {"<plist version=\"1.0 > <key/>\"><dict><key>a</key><string>v</string></dict></plist>", true},
        {"<plist><dict><key>a</key><string>/></string></dict></plist>", true},
    };
    for (const auto& [text, expected] : rows) {
        EXPECT_EQ(brume::propertylist::isDictionary(bytesOf(text)), expected) << text;
    }
}

TEST(PropertyList, DeepNestingNeedsNoDeepStackFromTheCaller) {
    // About the deepest XML list the state bound leaves room for.
    std::string xml = "<plist><dict><key>a</key>";
    for (int i = 0; i < 34'000; ++i) {
        xml += "<array>";
    }
    for (int i = 0; i < 34'000; ++i) {
        xml += "</array>";
    }
    xml += "</dict></plist>";
    ASSERT_LE(xml.size(), 524288u);
    EXPECT_TRUE(isDictionaryOnSmallStack(bytesOf(xml)));
    // Binary lists nest at most 512 levels: the reader's time grows with the square of the depth.
    EXPECT_TRUE(isDictionaryOnSmallStack(binaryChain(511, 1)));
    EXPECT_FALSE(isDictionaryOnSmallStack(binaryChain(512, 1)));
    const auto start = std::chrono::steady_clock::now();
    const auto deepest = binaryChain(74'000, 1);
    ASSERT_LE(deepest.size(), 524288u);
    EXPECT_FALSE(isDictionaryOnSmallStack(deepest));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{5});
}

TEST(PropertyList, SharedReferencesCannotExpandWithoutBound) {
    // 40 arrays, each referring twice to the next: a few hundred bytes that a copying reader would expand into
    // 2^40 nodes.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(brume::propertylist::isDictionary(binaryChain(40, 2)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{5});
    // Sharing that stays within the list's own size is read as usual.
    EXPECT_TRUE(brume::propertylist::isDictionary(binaryChain(3, 2)));
    EXPECT_TRUE(brume::propertylist::isDictionary(binaryChain(2, 14)));
    // A chain that refers back to itself is no property list.
    auto cyclic = binaryChain(3, 1);
    cyclic[8 + 7 + 4 + 3] = 1;  // the second array's reference (its last byte) now points at the first array
    EXPECT_FALSE(brume::propertylist::isDictionary(cyclic));
}
