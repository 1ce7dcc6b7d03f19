/*
 * Runs AtomicFileStore against real temporary folders and checks what a write leaves on disk: the
 * content, the modes, and no leftover temporary file after either success or failure. Failures are
 * provoked through the system itself, with a file-size limit, a folder as the target, a file in
 * the parent path and an overlong name. The last test sets up look-alike temporary files and
 * checks which of them a write clears away. The umask, the size limit and the signal handling
 * belong to the whole process, so they are put back before later checks run.
 */
#include <BrumeCore/AtomicFileStore.hpp>

#include "TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
using brume::AtomicFileStore;
using brume::test::readFile;

namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

unsigned modeOf(const fs::path& path) {
    struct stat info{};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // The mask keeps the set-user-ID, set-group-ID and sticky bits as well as the permissions, so
    // a stray special bit also fails the comparison.
    return info.st_mode & 07777;
}

// Names in `folder`, to see that no temporary file is left.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator{folder}) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// Sets the umask for one block and restores it on exit, even if the write inside throws. Files
// created after the block are not affected.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
    ~UmaskScope() { ::umask(previous_); }

private:
    mode_t previous_;
};

}  // namespace

TEST(AtomicFileStore, WritesAndReplacesWithOwnerOnlyModes) {
    brume::test::TemporaryFolder root;
    const auto file = root.path() / "a" / "b" / "configuration.json";
    const AtomicFileStore store{file};
    EXPECT_EQ(store.fileURL(), file);
    {
        // Even a umask that takes the owner's bits leaves 0700 folders and a 0600 file.
        const UmaskScope mask{0777};
        store.write(bytesOf("first"));
    }
    EXPECT_EQ(readFile(file), "first");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(root.path() / "a"), 0700u);
    EXPECT_EQ(modeOf(root.path() / "a" / "b"), 0700u);

    // Replaces the content with a longer one and then an empty one, so leftover bytes of an
    // earlier version would be noticed.
    store.write(bytesOf("second, longer"));
    EXPECT_EQ(readFile(file), "second, longer");
    store.write({});
    EXPECT_EQ(readFile(file), "");
    // Exactly one entry may remain after three writes; a forgotten temporary file would appear
    // next to it.
    EXPECT_EQ(entries(file.parent_path()), std::vector<std::string>{"configuration.json"});
}

TEST(AtomicFileStore, RecreatesADeletedFolder) {
    brume::test::TemporaryFolder root;
    const auto folder = root.path() / "Brume";
    const AtomicFileStore store{folder / "configuration.json"};
    store.write(bytesOf("x"));
    // The same store object is used after its folder has gone, so folders have to be created on
    // each write that needs them, not once at the start.
    fs::remove_all(folder);
    store.write(bytesOf("y"));
    EXPECT_EQ(readFile(folder / "configuration.json"), "y");
    EXPECT_EQ(modeOf(folder), 0700u);
}

TEST(AtomicFileStore, FailedWriteLeavesTargetAndNoTemporaryFile) {
    brume::test::TemporaryFolder root;
    const auto file = root.path() / "configuration.json";
    const AtomicFileStore store{file};
    store.write(bytesOf("old"));

    // A file-size limit makes the write into the temporary file fail half-way.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    // By default SIGXFSZ ends the process. With it ignored, a write past the limit fails with
    // EFBIG, which is the file_too_large expected below.
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit limited = previous;
    // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
    // without special rights. The new text has 27 bytes and cannot fit into 4.
    limited.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    try {
        store.write(bytesOf("much longer than four bytes"));
        ADD_FAILURE() << "write succeeded past the file-size limit";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::file_too_large);
    }
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);
    // The old content must survive in full, which shows that the failed write never touched the
    // target itself.
    EXPECT_EQ(readFile(file), "old");
    EXPECT_EQ(entries(root.path()), std::vector<std::string>{"configuration.json"});

    // A target that is a folder: the rename fails once the temporary file is complete.
    const auto folderTarget = root.path() / "folder";
    fs::create_directories(folderTarget / "inside");
    // A regular file cannot be renamed over a directory, so this fails at the last step and the
    // finished temporary file has to be cleaned up.
    EXPECT_THROW(AtomicFileStore{folderTarget}.write(bytesOf("x")), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(folderTarget / "inside"));
    // The two entries are configuration.json and folder; a third would be a leftover.
    EXPECT_EQ(entries(root.path()).size(), 2u);
}

TEST(AtomicFileStore, FailsWhenTheParentPathIsAFile) {
    brume::test::TemporaryFolder root;
    brume::test::writeFile(root.path() / "plain", "keep");
    const AtomicFileStore store{root.path() / "plain" / "sub" / "configuration.json"};
    // A folder cannot be created below a regular file, so the write fails before there is any
    // place for a temporary file.
    EXPECT_THROW(store.write(bytesOf("x")), fs::filesystem_error);
    EXPECT_EQ(readFile(root.path() / "plain"), "keep");
    EXPECT_EQ(entries(root.path()), std::vector<std::string>{"plain"});
}

TEST(AtomicFileStore, ReportsAnUncreatableTemporaryFile) {
    brume::test::TemporaryFolder root;
    // A target name that fits the file system while its temporary sibling's longer name does not.
    const auto file = root.path() / std::string(240, 'c');
    // The target name has 240 characters. Its temporary sibling adds two dots, a 36-character UUID
    // and ".tmp", which makes 282 and exceeds the usual limit of 255.
    try {
        AtomicFileStore{file}.write(bytesOf("x"));
        ADD_FAILURE() << "write succeeded";
    } catch (const brume::AtomicFileStoreError& error) {
        EXPECT_EQ(error.kind(), brume::AtomicFileStoreError::Case::temporaryFileCreationFailed);
    }
    EXPECT_TRUE(entries(root.path()).empty());
}

TEST(AtomicFileStore, RemovesOnlyItsOwnAgedStrays) {
    brume::test::TemporaryFolder root;
    const auto folder = root.path();
    const AtomicFileStore store{folder / "configuration.json"};
    // Uppercase, as in the temporary names that count as the store's own; the lowercase spelling
    // in the table must be left alone.
    const std::string uuid = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    // One minute beyond the threshold, so the outcome does not hang on rounding to whole seconds
    // or on the time the test takes.
    const auto aged = std::chrono::system_clock::now() - AtomicFileStore::staleTemporaryAge - std::chrono::minutes{1};
    const auto agedSeconds = std::chrono::duration_cast<std::chrono::seconds>(aged.time_since_epoch()).count();
    // utimensat takes the access time first and the modification time second; both are set to the
    // same aged moment.
    const timespec agedTimes[2] = {{agedSeconds, 0}, {agedSeconds, 0}};

    enum class Kind { regular, directory, symlink };
    struct Case {
        std::string name;
        Kind kind;
        bool old;
        bool removed;
    };
    // Only the first row may be removed. The others each miss one condition: the file is too
    // fresh, the UUID is lowercase, too short, too long or has a wrong separator, the leading dot
    // is absent, the name belongs to another target, something follows the suffix, or the entry is
    // a directory or a link.
    const Case cases[] = {
        {".configuration.json." + uuid + ".tmp", Kind::regular, true, true},
        {".configuration.json.0D1E5F31-9A4C-4D7A-8E21-6B0D4C3A2F10.tmp", Kind::regular, false, false},  // in progress
        {".configuration.json.e621e1f8-c36c-495a-93fc-0c247a3e6e5f.tmp", Kind::regular, true, false},   // not our case
        {".configuration.json." + uuid.substr(1) + ".tmp", Kind::regular, true, false},
        {".configuration.json." + uuid + "0.tmp", Kind::regular, true, false},
        {".configuration.json.E621E1F8_C36C-495A-93FC-0C247A3E6E5F.tmp", Kind::regular, true, false},
        {"configuration.json." + uuid + ".tmp", Kind::regular, true, false},
        {".presets.json." + uuid + ".tmp", Kind::regular, true, false},
        {".configuration.json." + uuid + ".tmp.bak", Kind::regular, true, false},
        {".configuration.json.1D1E5F31-9A4C-4D7A-8E21-6B0D4C3A2F10.tmp", Kind::directory, true, false},
        {".configuration.json.2D1E5F31-9A4C-4D7A-8E21-6B0D4C3A2F10.tmp", Kind::symlink, true, false},
    };
    brume::test::writeFile(folder / "linked", "keep");
    for (const auto& c : cases) {
        const auto path = folder / c.name;
        switch (c.kind) {
        case Kind::regular: brume::test::writeFile(path, "stray"); break;
        case Kind::directory: fs::create_directory(path); break;
        case Kind::symlink: fs::create_symlink(folder / "linked", path); break;
        }
        if (c.old) {
            // Without AT_SYMLINK_NOFOLLOW the time would be set on the link's target and the link
            // itself would stay fresh, so its row would pass for the wrong reason.
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), agedTimes, AT_SYMLINK_NOFOLLOW), 0) << c.name;
        }
    }
    // The link's target is an aged regular file too: only what the name itself is may count.
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "linked").c_str(), agedTimes, 0), 0);

    // An ordinary write is what triggers the clean-up; the test makes no separate call for it.
    store.write(bytesOf("new"));
    EXPECT_EQ(readFile(folder / "configuration.json"), "new");
    for (const auto& c : cases) {
        // symlink_status looks at the entry itself, so the link counts as present whatever its
        // target is.
        EXPECT_EQ(fs::exists(fs::symlink_status(folder / c.name)), !c.removed) << c.name;
    }
    EXPECT_EQ(readFile(folder / "linked"), "keep");
}
