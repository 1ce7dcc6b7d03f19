// The standard user defaults: typed reads, replacing and removing, and keeping them in a property-list file.
#include <Foundation/Foundation.hpp>

#include <CoreFoundation/CoreFoundation.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace platform::foundation {
namespace {

using Strings = std::vector<std::string>;

// Gives each test an empty store and a folder of its own. The store is one object shared by the
// whole process, so it is reset both before and after a test.
class UserDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::resetUserDefaults();
        const char* base = std::getenv("BRUME_TEST_TMPDIR");
        // The process id and the test's name keep simultaneous runs and different tests apart:
        // process 4321 would use user-defaults-4321-SettingReplacesAndRemovingForgets for the
        // second test.
        folder = std::filesystem::path{base != nullptr ? base : "/tmp"} /
                 ("user-defaults-" + std::to_string(::getpid()) + "-" +
                  testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so an interrupted run may have left a folder of the same name;
        // its files must not be read as this test's.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    }
    void TearDown() override {
        test::resetUserDefaults();
        std::filesystem::remove_all(folder);
    }

    static UserDefaults& defaults() { return UserDefaults::standard(); }
    void writeFile(const std::filesystem::path& path, const std::string& bytes) {
        // The stream is a temporary, so the file is closed at the end of the statement and can be
        // read at once. Opening it this way also discards any earlier content.
        std::ofstream(path, std::ios::binary) << bytes;
    }

    std::filesystem::path folder;
};

TEST_F(UserDefaultsTest, TypedReadsAnswerOnlyForTheirOwnType) {
    // The value comes first and the key second; with two strings, swapping them would still
    // compile.
    defaults().setObject("BuiltInSpeakerDevice", "lastDeviceUID.output");
    defaults().setObject(Strings{"USB-Mic", "BuiltInMicrophoneDevice"}, "recentDeviceUIDs.input");
    // An empty list is a stored value: it reads back as an empty vector, while an absent key gives
    // nullopt.
    defaults().setObject(Strings{}, "recentDeviceUIDs.output");
    defaults().setObject(std::int64_t{44100}, "rate");
    defaults().setObject(0.5, "volume");
    defaults().setObject(true, "monitoring");
    defaults().setObject(std::vector<std::uint8_t>{1, 2, 3}, "blob");

    EXPECT_EQ(defaults().stringForKey("lastDeviceUID.output"), "BuiltInSpeakerDevice");
    EXPECT_EQ(defaults().stringArrayForKey("recentDeviceUIDs.input"), (Strings{"USB-Mic", "BuiltInMicrophoneDevice"}));
    EXPECT_EQ(defaults().stringArrayForKey("recentDeviceUIDs.output"), Strings{});
    // Nothing is converted on reading: the number 44100 does not come back as text, and a wrong
    // type looks the same to the caller as a missing key.
    for (const char* key : {"rate", "volume", "monitoring", "blob", "recentDeviceUIDs.input", "absent"}) {
        EXPECT_EQ(defaults().stringForKey(key), std::nullopt) << key;
    }
    // A single string is not wrapped into a list of one element either.
    for (const char* key : {"lastDeviceUID.output", "rate", "blob", "absent"}) {
        EXPECT_EQ(defaults().stringArrayForKey(key), std::nullopt) << key;
    }
}

TEST_F(UserDefaultsTest, SettingReplacesAndRemovingForgets) {
    defaults().setObject("first", "lastDeviceUID.input");
    defaults().setObject("second", "lastDeviceUID.input");
    EXPECT_EQ(defaults().stringForKey("lastDeviceUID.input"), "second");
    // Replacing may change the type as well: the key now holds a list, so the string read finds
    // nothing.
    defaults().setObject(Strings{"second"}, "lastDeviceUID.input");
    EXPECT_EQ(defaults().stringForKey("lastDeviceUID.input"), std::nullopt);
    defaults().removeObjectForKey("lastDeviceUID.input");
    defaults().removeObjectForKey("never set");
    // Read as a list because that was the last type stored; a string read would give nullopt even
    // if the removal had done nothing.
    EXPECT_EQ(defaults().stringArrayForKey("lastDeviceUID.input"), std::nullopt);
    // The byte 0xFF never occurs in UTF-8. The call has to leave the key without a string and not
    // fail the caller.
    defaults().setObject(std::string{"\xFF", 1}, "bad");  // no property list carries it
    EXPECT_EQ(defaults().stringForKey("bad"), std::nullopt);
    defaults().setObject("kept", "k");
    test::resetUserDefaults();
    EXPECT_EQ(defaults().stringForKey("k"), std::nullopt);
}

TEST_F(UserDefaultsTest, AFileKeepsTheValuesAcrossStarts) {
    const auto file = folder / "com.northfen.Brume.engine.plist";
    ASSERT_TRUE(test::setUserDefaultsFile(file));  // absent: starts empty
    defaults().setObject("Speakers", "lastDeviceUID.output");
    defaults().setObject(Strings{"Speakers", "Headphones"}, "recentDeviceUIDs.output");
    // Stored and then removed while the file is attached, so that the later check shows whether
    // the removal reached the file too.
    defaults().setObject(std::int64_t{3}, "gone");
    defaults().removeObjectForKey("gone");
    // No save was asked for: the file has to exist as a result of the changes alone.
    ASSERT_TRUE(std::filesystem::exists(file));

    // The reset empties memory but not the file, so what is read after attaching it again can only
    // have come from disk.
    test::resetUserDefaults();  // a new start
    ASSERT_TRUE(test::setUserDefaultsFile(file));
    EXPECT_EQ(defaults().stringForKey("lastDeviceUID.output"), "Speakers");
    EXPECT_EQ(defaults().stringArrayForKey("recentDeviceUIDs.output"), (Strings{"Speakers", "Headphones"}));
    EXPECT_EQ(defaults().stringForKey("gone"), std::nullopt);

    // None keeps the values and stops writing.
    ASSERT_TRUE(test::setUserDefaultsFile(std::nullopt));
    // From here memory says "Elsewhere" while the file still says "Speakers"; attaching the file
    // again below shows which of the two was on disk.
    defaults().setObject("Elsewhere", "lastDeviceUID.output");
    EXPECT_EQ(defaults().stringForKey("lastDeviceUID.output"), "Elsewhere");
    test::resetUserDefaults();
    ASSERT_TRUE(test::setUserDefaultsFile(file));
    EXPECT_EQ(defaults().stringForKey("lastDeviceUID.output"), "Speakers");
}

TEST_F(UserDefaultsTest, AFileWrittenElsewhereIsReadAsItStands) {
    const auto file = folder / "defaults.plist";
    // The list mixes a string with the integer 7. One element of another type makes the whole read
    // give nullopt, not a shortened list holding only "Mic".
    writeFile(file, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                    "<key>recentDeviceUIDs.input</key><array><string>Mic</string><integer>7</integer></array>"
                    "<key>lastDeviceUID.input</key><string>Mic</string></dict></plist>");
    ASSERT_TRUE(test::setUserDefaultsFile(file));
    EXPECT_EQ(defaults().stringForKey("lastDeviceUID.input"), "Mic");
    EXPECT_EQ(defaults().stringArrayForKey("recentDeviceUIDs.input"), std::nullopt) << "a list holding a number";

    // The first text is no property list at all; the second is one, but its root is an array where
    // a dictionary is needed.
    for (const std::string bytes : {"not a list", "<?xml version=\"1.0\"?><plist><array/></plist>"}) {
        // Set before the bad bytes are written, because in the first round the store is still
        // attached to this file and would write over them. A refused file must also clear this
        // value.
        defaults().setObject("stale", "k");
        writeFile(file, bytes);
        EXPECT_FALSE(test::setUserDefaultsFile(file)) << bytes;
        EXPECT_EQ(defaults().stringForKey("k"), std::nullopt);
        defaults().setObject("memory only", "k");
        std::ifstream in(file, std::ios::binary);
        // Asks for one byte more than was written, so that a file that has grown is noticed: for
        // the 10 bytes of "not a list" up to 11 are read, and gcount gives the true length.
        std::string kept(bytes.size() + 1, '\0');
        in.read(kept.data(), static_cast<std::streamsize>(kept.size()));
        kept.resize(static_cast<std::size_t>(in.gcount()));
        EXPECT_EQ(kept, bytes) << "the file is left alone";
    }
}

}  // namespace
}  // namespace platform::foundation
