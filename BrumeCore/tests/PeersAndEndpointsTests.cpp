// The peer code-signing requirements and the fixed UIDs of the virtual and private devices.
#include <BrumeCore/BrumePeer.hpp>
#include <BrumeCore/BrumePrivateDeviceUIDs.hpp>
#include <BrumeCore/BrumeVirtualEndpointUIDs.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brume {
namespace {

// Checks the requirement text and raw value of each peer, and the fixed device UIDs, by comparing
// them with strings. This helper assembles the expected requirement from the BrumeSigningIdentity
// constants, so that comparison holds under whatever identity the build was given, while
// DefaultSigningIdentity compares with spelled-out text and skips itself for other identities. The
// UID tests use literals throughout, with near misses in case, prefix and punctuation.
std::string expectedRequirement(std::string_view bundleIdentifier) {
    return "anchor apple generic and identifier \"" + std::string(bundleIdentifier) +
           "\" and certificate leaf[subject.OU] = \"" + std::string(BrumeSigningIdentity::teamIdentifier) + "\"";
}

TEST(BrumePeer, RequirementTextsOfBothPeers) {
    EXPECT_EQ(requirement(BrumePeer::app), expectedRequirement(BrumeSigningIdentity::appBundleIdentifier));
    EXPECT_EQ(requirement(BrumePeer::engine), expectedRequirement(BrumeSigningIdentity::engineBundleIdentifier));
    // With equal bundle identifiers both comparisons above would still pass, yet one peer could
    // stand in for the other.
    EXPECT_NE(requirement(BrumePeer::app), requirement(BrumePeer::engine));
}

TEST(BrumePeer, DefaultSigningIdentity) {
    // The build's defaults; a build configured with another identity changes only these three texts.
    if (BrumeSigningIdentity::appBundleIdentifier != "com.northfen.Brume.app") {
        // GTEST_SKIP returns from the test, so the literals below are compared only when the app
        // identifier is the default one.
        GTEST_SKIP() << "built with another signing identity";
    }
    EXPECT_EQ(requirement(BrumePeer::app),
              "anchor apple generic and identifier \"com.northfen.Brume.app\" and certificate leaf[subject.OU] = \"" +
                  std::string(BrumeSigningIdentity::teamIdentifier) + "\"");
    EXPECT_EQ(rawValue(BrumePeer::engine), "com.northfen.Brume.engine");
    EXPECT_TRUE(BrumeSigningIdentity::isValidTeamIdentifier(BrumeSigningIdentity::teamIdentifier));
}

TEST(BrumePeer, RawValuesMatchExactly) {
    // Arrays compare element by element, so the order, app before engine, is checked too.
    EXPECT_EQ(allBrumePeers, (std::array{BrumePeer::app, BrumePeer::engine}));
    for (BrumePeer peer : allBrumePeers) {
        EXPECT_EQ(makeBrumePeer(rawValue(peer)), peer);
        std::string upper(rawValue(peer));
        for (char& c : upper) {
            // toupper is undefined for negative values, which a plain char may hold, hence the
            // detour through unsigned char.
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        EXPECT_EQ(makeBrumePeer(upper), std::nullopt);
        // The extra dot catches a lookup that only compares the beginning of the text.
        EXPECT_EQ(makeBrumePeer(std::string(rawValue(peer)) + "."), std::nullopt);
    }
    EXPECT_EQ(makeBrumePeer(""), std::nullopt);
}

TEST(BrumeSigningIdentity, TeamIdentifierShape) {
    struct Case {
        const char* text;
        bool valid;
    };
    // Exactly ten characters, uppercase letters or digits. The rejected ones have nine, eleven,
    // lowercase letters, and a hyphen at the correct length.
    const std::vector<Case> cases = {{"ABCDE12345", true}, {"0000000000", true}, {"ABCDE1234", false},
                                     {"ABCDE123456", false}, {"abcde12345", false}, {"ABCDE-1234", false}};
    for (const Case& entry : cases) {
        EXPECT_EQ(BrumeSigningIdentity::isValidTeamIdentifier(entry.text), entry.valid) << entry.text;
    }
}

TEST(BrumeVirtualEndpointUIDs, AllHoldsTheThreeUIDsBuiltOnce) {
    const auto& all = BrumeVirtualEndpointUIDs::all();
    EXPECT_EQ(all.size(), 3u);
    EXPECT_TRUE(all.contains(BrumeVirtualEndpointUIDs::device));
    EXPECT_TRUE(all.contains("com.northfen.Brume.driver.input"));
    EXPECT_TRUE(all.contains("com.northfen.Brume.driver.output"));
    // Differs from a member only in the capital O, so lookup is case-sensitive.
    EXPECT_FALSE(all.contains("com.northfen.Brume.driver.Output"));
    // The same address on both calls shows that one set is shared and not rebuilt for each caller.
    EXPECT_EQ(&all, &BrumeVirtualEndpointUIDs::all());
}

TEST(BrumePrivateDeviceUIDs, VisualizerPrefixTest) {
    struct Case {
        std::string uid;
        bool contained;
    };
    // The closing dot belongs to the prefix, and nothing has to follow it. Without the dot, in
    // another case, or with text in front, the UID is not contained.
    const std::vector<Case> cases = {
        {"com.northfen.Brume.visualizer.", true},
        {"com.northfen.Brume.visualizer.6F1C-22", true},
        {"com.northfen.Brume.visualizer..", true},
        {"com.northfen.Brume.visualizer", false},
        {"com.northfen.brume.visualizer.x", false},
        {"COM.NORTHFEN.BRUME.VISUALIZER.x", false},
        {"x.com.northfen.Brume.visualizer.", false},
        {"com.northfen.Brume.driver", false},
        {"", false},
    };
    for (const Case& entry : cases) {
        EXPECT_EQ(BrumePrivateDeviceUIDs::contains(entry.uid), entry.contained) << entry.uid;
    }
}

}  // namespace
}  // namespace brume
