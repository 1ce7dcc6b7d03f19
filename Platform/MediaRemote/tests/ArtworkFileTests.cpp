// Art URLs: which name a local file, how their paths decode, and which files are read.
#include "ArtworkFile.hpp"

#include "BusTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace platform::mediaremote {
namespace {

// Each row pairs a URL with the path expected from it, or nullopt where the URL must be refused.
// The scheme and the host "localhost" match in any letter case, an escape such as %2F decodes to a
// real slash, and a query or fragment is cut off. Broken escapes and %00 refuse the whole URL.
TEST(ArtworkFile, OnlyLocalFileURLsNameAPath) {
    const struct {
        const char* url;
        std::optional<std::string> path;
    } cases[] = {
        {"file:///home/user/cover.png", "/home/user/cover.png"},
        {"file://localhost/tmp/a.jpg", "/tmp/a.jpg"},
        {"FILE://LocalHost/tmp/a.jpg", "/tmp/a.jpg"},
        {"file:///tmp/My%20Cover%2Fx.png", "/tmp/My Cover/x.png"},
        {"file:///tmp/caf%C3%A9.png", "/tmp/café.png"},
        {"file:///tmp/a.png?size=large#top", "/tmp/a.png"},
        {"file://otherhost/tmp/a.png", std::nullopt},
        {"https://example.org/cover.png", std::nullopt},
        {"/tmp/a.png", std::nullopt},
        {"file:/tmp/a.png", std::nullopt},
        {"file://", std::nullopt},
        {"file:///tmp/bad%2", std::nullopt},
        {"file:///tmp/bad%zz", std::nullopt},
        {"file:///tmp/nul%00.png", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto path = localPathForURL(c.url);
        EXPECT_EQ(path ? std::optional{path->string()} : std::nullopt, c.path) << c.url;
    }
}

TEST(ArtworkFile, ReadsRegularFilesWholeAndNothingElse) {
    const auto folder = test::testFolder("artwork-file");
    std::vector<std::uint8_t> bytes(200000);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Since 7 is odd, the pattern runs through all 256 byte values before it repeats; index 37
        // gives 259, stored as 3. Misplaced bytes therefore show up in the comparison.
        bytes[i] = static_cast<std::uint8_t>(i * 7);
    }
    test::writeFile(folder / "cover art.png", bytes);
    // The name on disk has a space and the URL has %20, so the file is found only if the path is
    // decoded.
    const auto data = artworkForURL("file://" + (folder / "cover%20art.png").string());
    ASSERT_TRUE(data);
    EXPECT_EQ(std::vector(cf::dataGetBytePtr(data.get()), cf::dataGetBytePtr(data.get()) + cf::dataGetLength(data.get())),
              bytes);

    // A FIFO with no writer would block a plain open; it has to come back empty at once.
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    // The empty name leaves the folder itself, which covers the directory case.
    for (const auto& name : {"fifo", "missing.png", ""}) {
        EXPECT_FALSE(artworkForURL("file://" + (folder / name).string())) << name;
    }
    EXPECT_FALSE(artworkForURL("https://example.org/cover.png"));
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace platform::mediaremote
