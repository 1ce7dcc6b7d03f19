// End to end on a private session bus: the real library loads the real MediaRemote stand-in, which follows
// the test media player. The child's clock runs in manual mode, so the 5-second poll is stepped, not waited
// for; the player's change signals arrive on their own.
#include "StreamChild.hpp"

namespace brume::nowplaying::test {
namespace {

class NowPlayingBus : public ::testing::Test {
protected:
    void SetUp() override {
        folder = testFolder("now-playing-bus");
        std::string why;
        bus = PrivateSessionBus::start(folder / "bus", why);
        if (!bus) {
            GTEST_SKIP() << "no D-Bus daemon could start here, so the session-bus test cannot run: " << why;
        }
    }
    void TearDown() override {
        bus.reset();
        std::filesystem::remove_all(folder);
    }

    std::string artFile(const std::string& name, const Bytes& bytes) {
        writeFile(folder / name, bytes);
        return "file://" + (folder / name).string();
    }

    std::filesystem::path folder;
    std::optional<PrivateSessionBus> bus;
};

Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 131 + i / 7);
    }
    return bytes;
}

TEST_F(NowPlayingBus, ThePlayersArtworkStreamsAsItChangesAndIsPolledEveryFiveSeconds) {
    auto player = TestPlayer::start("brume.endtoend");
    ASSERT_TRUE(player);
    const auto first = pattern(3000, 1);
    const auto firstURL = artFile("cover.png", first);
    ASSERT_TRUE(player->send("art " + firstURL));

    auto child = StreamChild::start({.control = true});
    ASSERT_TRUE(child) << "the stream host did not come up";
    ASSERT_TRUE(child->command("advance 0"));
    auto line = child->output().next();
    ASSERT_TRUE(line);
    EXPECT_EQ(artworkOf(*line), first);

    // New bytes behind the same URL raise no signal: only the poll finds them, 5 s after the last one.
    const auto rewritten = pattern(2000, 9);
    artFile("cover.png", rewritten);
    ASSERT_TRUE(child->command("advance 4999"));
    EXPECT_FALSE(child->output().pending()) << "a line before the poll was due";
    ASSERT_TRUE(child->command("advance 1"));
    line = child->output().next();
    ASSERT_TRUE(line);
    EXPECT_EQ(artworkOf(*line), rewritten);

    // A new track's art and removing it come through the player's signals.
    const auto second = pattern(500, 77);
    ASSERT_TRUE(player->send("art " + artFile("second.jpg", second)));
    line = child->output().next();
    ASSERT_TRUE(line);
    EXPECT_EQ(artworkOf(*line), second);
    ASSERT_TRUE(player->send("noart"));
    EXPECT_EQ(child->output().next(), R"({"artwork":null})");

    EXPECT_EQ(child->finish(), 0);
    EXPECT_EQ(child->output().rest(), "");
    EXPECT_EQ(child->errorText(), "");
}

}  // namespace
}  // namespace brume::nowplaying::test
