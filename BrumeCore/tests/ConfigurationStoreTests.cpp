// The file-backed configuration store in a temporary folder.
#include <BrumeCore/ConfigurationStore.hpp>
#include <BrumeCore/ConfigurationValidationError.hpp>
#include <BrumeCore/JsonDecodingError.hpp>
#include <BrumeCore/JsonEncodingError.hpp>

#include "ConfigurationFixtures.hpp"
#include "TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <limits>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace brume;
using namespace brume::test;
namespace fs = std::filesystem;
using VCase = ConfigurationValidationError::Case;

namespace {

// Must equal the bound the store applies: the size tests place files exactly on it and one byte
// above it.
constexpr std::size_t maximumBytes = 1048576;

class ConfigurationStoreTest : public ::testing::Test {
protected:
    // Members are built in this order, and each needs the one before: the path comes from the
    // folder, the store from the path.
    TemporaryFolder root;
    fs::path file = root.path() / "Brume" / "configuration.json";
    ConfigurationStore store{file};

    // Only the folder is made, not the file, so a test can put a file, FIFO, link or folder at the
    // path, or leave it missing.
    void SetUp() override { fs::create_directories(file.parent_path()); }

    // Catches this one error type; another exception escapes and fails the test, so a passing
    // check also proves which kind of error came first.
    template <typename F>
    VCase validationErrorOf(F&& attempt) {
        try {
            attempt();
        } catch (const ConfigurationValidationError& error) {
            return error.kind();
        }
        // The failure is recorded without leaving the function, so the value returned below is
        // mere filler: even a test that expects emptyDeviceUID still fails.
        ADD_FAILURE() << "no validation error";
        return VCase::emptyDeviceUID;
    }

    // The code is returned rather than the exception, so that tests can compare it with std::errc
    // conditions.
    template <typename F>
    std::error_code fileErrorOf(F&& attempt) {
        try {
            attempt();
        } catch (const fs::filesystem_error& error) {
            return error.code();
        }
        ADD_FAILURE() << "no file error";
        return {};
    }

    // Keeps the document's order, so a comparison also checks where each pipeline stands.
    std::vector<std::string> uidsIn(const ConfigurationDocument& document) {
        std::vector<std::string> uids;
        for (const auto& pipeline : document.pipelines()) {
            uids.push_back(pipeline.device().uid() + "/" + (pipeline.direction() == AudioDirection::input ? "in" : "out"));
        }
        return uids;
    }

    std::vector<std::string> presetNames() {
        std::vector<std::string> names;
        // Read back from the file, so the names are what was saved. The local keeps the document
        // alive for the whole loop; before C++23, looping over store.load().presets() directly
        // would not.
        const auto document = store.load();
        for (const auto& preset : document.presets()) {
            names.push_back(preset.name());
        }
        return names;
    }
};

unsigned modeOf(const fs::path& path) {
    struct stat info{};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits, so folders and files compare with plain permission values
    // such as 0700.
    return info.st_mode & 07777;
}

}  // namespace

TEST_F(ConfigurationStoreTest, MissingFileIsTheEmptyDocumentAndStaysMissing) {
    const auto document = store.load();
    EXPECT_EQ(document.schema(), 2u);
    EXPECT_TRUE(document.pipelines().empty());
    EXPECT_TRUE(document.presets().empty());
    EXPECT_FALSE(store.pipeline("speakers", AudioDirection::output).has_value());
    // Neither load() nor pipeline() may create the file as a side effect.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(store.fileURL(), file);
    EXPECT_EQ(store.atomicStore().fileURL(), file);
}

TEST_F(ConfigurationStoreTest, SaveWritesSortedCompactOwnerOnlyFile) {
    store.save(ConfigurationDocument{2, {}});
    EXPECT_EQ(readFile(file), R"({"pipelines":[],"presets":[],"schema":2})");
    EXPECT_EQ(modeOf(file), 0600u);

    // The folder deleted after start-up comes back as 0700.
    fs::remove_all(file.parent_path());
    // save() must make the folder again by itself, since SetUp() ran only once for this test.
    store.save(ConfigurationDocument{2, {pipeline("speakers")}});
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    EXPECT_EQ(store.pipeline("speakers", AudioDirection::output), pipeline("speakers"));
}

TEST_F(ConfigurationStoreTest, SizeBoundOnReading) {
    // Valid JSON padded with trailing blanks to exactly the bound.
    std::string exact = R"({"pipelines":[],"schema":2})";
    // JSON allows blanks after the value, so the padding changes the size but not the content.
    exact.resize(maximumBytes, ' ');
    writeFile(file, exact);
    EXPECT_TRUE(store.load().pipelines().empty());

    // One byte more, and not JSON at all: refused by size, never parsed.
    writeFile(file, std::string(maximumBytes + 1, '!'));
    // Parsing this text would raise JsonDecodingError, which the helper does not catch, so this
    // error shows that the size is checked first.
    EXPECT_EQ(validationErrorOf([&] { store.load(); }), VCase::configurationTooLarge);
}

TEST_F(ConfigurationStoreTest, SizeBoundOnWriting) {
    // A device name sized so that the encoding lands exactly on the bound.
    const auto sized = [](std::size_t nameLength) {
        // The letter n takes one byte in JSON, so each extra letter makes the file exactly one
        // byte longer.
        return ConfigurationDocument{
            2, {DevicePipelineConfiguration{AudioDirection::output,
                                            AudioDeviceIdentity{"d", std::string(nameLength, 'n'), "m"}, false, {}}}};
    };
    // The size with an empty name is the fixed part. If it were 150 bytes, a name of 1048576 - 150
    // = 1048426 letters would fill the file to the bound.
    const auto overhead = encodeJson(sized(0).encode(), JsonKeyOrder::sorted).size();
    store.save(sized(maximumBytes - overhead));
    EXPECT_EQ(fs::file_size(file), maximumBytes);
    EXPECT_EQ(store.load().pipelines().size(), 1u);

    EXPECT_EQ(validationErrorOf([&] { store.save(sized(maximumBytes - overhead + 1)); }), VCase::configurationTooLarge);
    // The refused save has left the earlier file in place at its full size.
    EXPECT_EQ(fs::file_size(file), maximumBytes);
}

TEST_F(ConfigurationStoreTest, FIFOFailsFast) {
    // A plain open of a FIFO for reading waits until some process opens it for writing, and here
    // none does. The store has to report the wrong file type instead of waiting.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(fileErrorOf([&] { store.load(); }), std::errc::invalid_argument);
    // upsert() reads before it writes, so it meets the same error.
    EXPECT_EQ(fileErrorOf([&] { store.upsert(pipeline("speakers")); }), std::errc::invalid_argument);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{5});
}

TEST_F(ConfigurationStoreTest, OnlyAMissingFileReadsAsEmpty) {
    // A loop of symbolic links.
    fs::create_symlink(root.path() / "b", root.path() / "a");
    // The links name each other, so resolving either one never reaches a file and the system gives
    // up with its own error, distinct from "no such file".
    fs::create_symlink(root.path() / "a", root.path() / "b");
    EXPECT_EQ(fileErrorOf([&] { ConfigurationStore{root.path() / "a"}.load(); }), std::errc::too_many_symbolic_link_levels);
    // A path through a regular file.
    writeFile(root.path() / "plain", "x");
    EXPECT_EQ(fileErrorOf([&] { ConfigurationStore{root.path() / "plain" / "configuration.json"}.load(); }),
              std::errc::not_a_directory);
    // A folder at the path.
    fs::create_directory(file);
    EXPECT_EQ(fileErrorOf([&] { store.load(); }), std::errc::is_a_directory);
    // Frees the path for the link below; the folder is empty, so a plain remove is enough.
    fs::remove(file);
    // A dangling link is no such file.
    fs::create_symlink(root.path() / "nowhere", file);
    EXPECT_TRUE(store.load().pipelines().empty());
    // Empty UID: refused before the file is looked at.
    EXPECT_EQ(validationErrorOf([&] { ConfigurationStore{root.path() / "a"}.pipeline("", AudioDirection::input); }),
              VCase::emptyDeviceUID);
}

TEST_F(ConfigurationStoreTest, WritersNeverReplaceAFileTheyCouldNotRead) {
    writeFile(file, "{not json");
    // These three operations read the document, change it and write it back, so text that cannot
    // be decoded must stop them before the write. Otherwise one change would wipe out the user's
    // whole configuration.
    EXPECT_THROW(store.upsert(pipeline("speakers")), JsonDecodingError);
    EXPECT_THROW(store.savePreset(preset("Rock")), JsonDecodingError);
    EXPECT_THROW(store.deletePreset(UUID{}), JsonDecodingError);
    EXPECT_EQ(readFile(file), "{not json");

    if (::geteuid() != 0) {  // root reads files whatever their mode
        writeFile(file, R"({"pipelines":[],"schema":2})");
        // The mode of a file does not prevent a rename over it, which needs rights on the folder
        // only. It is the failed read that has to stop the upsert.
        fs::permissions(file, fs::perms::none);
        EXPECT_EQ(fileErrorOf([&] { store.upsert(pipeline("speakers")); }), std::errc::permission_denied);
        // Gives the rights back, so that the test itself can read the file.
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(readFile(file), R"({"pipelines":[],"schema":2})");
    }
    // A whole new document replaces it.
    writeFile(file, "{not json");
    // save() needs nothing from the old content, so a broken file is no obstacle to it.
    store.save(ConfigurationDocument{2, {}});
    EXPECT_TRUE(store.load().pipelines().empty());
}

TEST_F(ConfigurationStoreTest, SchemaOneFileIsRewrittenAsSchemaTwoWithSortedKeys) {
    // Schema 1 text without a "presets" key, with blanks and unsorted keys, so the rewrite below
    // shows each difference.
    writeFile(file, R"({ "schema": 1,
        "pipelines": [ { "nodes": [], "device": { "uid": "speakers", "name": "Speakers", "manufacturer": "Maker" },
                         "direction": "output", "bypassed": true } ] })");
    EXPECT_EQ(store.load().schema(), 2u);
    store.deletePreset(UUID{});  // nothing to delete: still rewritten
    EXPECT_EQ(readFile(file),
              R"({"pipelines":[{"bypassed":true,"device":{"manufacturer":"Maker","name":"Speakers","uid":"speakers"},)"
              R"("direction":"output","nodes":[]}],"presets":[],"schema":2})");
}

TEST_F(ConfigurationStoreTest, DeletePresetOnAMissingFileCreatesTheEmptyDocument) {
    // An unknown identifier is no error: the missing file reads as the empty document, which is
    // then written.
    store.deletePreset(UUID{});
    EXPECT_EQ(readFile(file), R"({"pipelines":[],"presets":[],"schema":2})");
}

TEST_F(ConfigurationStoreTest, UpsertReplacesInPlaceOrAppends) {
    store.upsert(pipeline("a"));
    store.upsert(pipeline("b"));
    store.upsert(pipeline("b", AudioDirection::input));
    // Same UID and direction as the first pipeline, so it takes that one's place at the front
    // instead of going to the end.
    auto changed = pipeline("a", AudioDirection::output, {node({{1, 0.5f}})});
    changed.setBypassed(true);
    store.upsert(changed);
    store.upsert(pipeline("c"));
    const auto document = store.load();
    // UID and direction together identify a pipeline, so "b" stands here twice.
    EXPECT_EQ(uidsIn(document), (std::vector<std::string>{"a/out", "b/out", "b/in", "c/out"}));
    EXPECT_EQ(document.pipelines()[0], changed);
    EXPECT_EQ(store.pipeline("a", AudioDirection::output), changed);
    EXPECT_FALSE(store.pipeline("a", AudioDirection::input).has_value());
    // Upper and lower case are different devices.
    EXPECT_FALSE(store.pipeline("A", AudioDirection::output).has_value());

    // A canonically equivalent spelling of a UID is the same device.
    store.upsert(pipeline("Caf\xC3\xA9"));
    // The first spelling has é as one code point (C3 A9), this one as e plus a combining accent
    // (65 CC 81). It replaces the entry, so the count goes from four to five only, and the newer
    // spelling is the one stored.
    store.upsert(pipeline("Cafe\xCC\x81"));
    EXPECT_EQ(store.load().pipelines().size(), 5u);
    EXPECT_EQ(store.load().pipelines()[4].device().uid(), "Cafe\xCC\x81");
    EXPECT_TRUE(store.pipeline("Caf\xC3\xA9", AudioDirection::output).has_value());
}

TEST_F(ConfigurationStoreTest, SavePresetMovesAReplacedPresetToTheEnd) {
    // Kept in a variable because preset() would otherwise make a new identifier, and the later
    // save would add instead of replace.
    const auto id = UUID{};
    store.savePreset(preset("Rock", "speakers", AudioDirection::output, id));
    store.savePreset(preset("Jazz"));
    store.savePreset(preset("Pop"));
    // The same identifier with a new name: "Rock" leaves the first place, and the new entry goes
    // last with its outer blanks trimmed.
    store.savePreset(preset("  Hard Rock ", "speakers", AudioDirection::output, id));
    EXPECT_EQ(presetNames(), (std::vector<std::string>{"Jazz", "Pop", "Hard Rock"}));

    const auto before = readFile(file);
    try {
        // A new identifier, but a name that differs from "Jazz" only in case, which counts as the
        // same name within one direction.
        store.savePreset(preset("JAZZ"));
        ADD_FAILURE() << "saved a duplicate name";
    } catch (const PipelinePresetError& error) {
        EXPECT_EQ(error.kind(), PipelinePresetError::Case::duplicateName);
    }
    EXPECT_EQ(readFile(file), before);
    store.savePreset(preset("JAZZ", "speakers", AudioDirection::input));  // other direction
    EXPECT_EQ(presetNames().size(), 4u);

    store.deletePreset(id);
    EXPECT_EQ(presetNames(), (std::vector<std::string>{"Jazz", "Pop", "JAZZ"}));
}

TEST_F(ConfigurationStoreTest, SavePresetBeyondTheLimit) {
    std::vector<PipelinePreset> presets;
    // Names P0 to P255 are distinct, as names within one direction must be, and fill the document
    // to exactly 256 presets.
    for (int i = 0; i < 256; ++i) {
        presets.push_back(preset("P" + std::to_string(i)));
    }
    store.save(ConfigurationDocument{2, {}, presets});
    try {
        store.savePreset(preset("One more"));
        ADD_FAILURE() << "saved a 257th preset";
    } catch (const PipelinePresetError& error) {
        EXPECT_EQ(error.kind(), PipelinePresetError::Case::tooManyPresets);
    }
    // Replacing by identifier keeps the count at 256, so a full document still accepts it.
    store.savePreset(preset("Replacing", "speakers", AudioDirection::output, presets[0].id()));
    EXPECT_EQ(presetNames().back(), "Replacing");
}

TEST_F(ConfigurationStoreTest, SaveChecksEverythingAgain) {
    AUNodeConfiguration::Parameters tooMany;
    // The end is included: addresses 0 to 256 make 257 parameters.
    for (std::uint64_t address = 0; address <= 256; ++address) {
        tooMany.emplace(address, 0.0f);
    }
    // The setters accept these values without complaint, so broken records can reach save(), which
    // has to find them itself.
    const auto withChangedNode = [&](auto change) {
        // The qualified name is needed: the new variable hides the function node() even within its
        // own initializer.
        auto node = brume::test::node();
        change(node);
        auto changed = pipeline("speakers");
        changed.setNodes({node});
        return changed;
    };
    const auto overParameters = withChangedNode([&](AUNodeConfiguration& node) { node.setParameters(tooMany); });
    // One byte over 512 KiB. The bytes are no property list either, so the expected error also
    // shows that the size is checked before the content.
    const auto bigState = withChangedNode(
        [](AUNodeConfiguration& node) { node.setAudioUnitState(std::vector<std::uint8_t>(524289, '<')); });
    // Small enough, but not a property-list dictionary.
    const auto badState = withChangedNode(
        [](AUNodeConfiguration& node) { node.setAudioUnitState(std::vector<std::uint8_t>{'x'}); });
    // 65 nodes, the last with 257 parameters: the node check comes first.
    auto crowded = pipeline("speakers");
    std::vector<AUNodeConfiguration> nodes;
    for (int i = 0; i < 64; ++i) {
        nodes.push_back(node());
    }
    nodes.push_back(overParameters.nodes()[0]);
    crowded.setNodes(nodes);
    // The same 65 nodes, but the last one loses its parameters, so that only their number is left
    // to refuse.
    auto tooManyNodes = crowded;
    nodes.back().setParameters({});
    tooManyNodes.setNodes(nodes);
    auto repeated = pipeline("speakers");
    const auto twin = node();
    // The copies carry the same identifier and are not neighbours, so comparing adjacent nodes
    // would not find them.
    repeated.setNodes({twin, node(), twin});

    const std::pair<DevicePipelineConfiguration, VCase> rows[] = {
        {overParameters, VCase::tooManyParameters}, {bigState, VCase::audioUnitStateTooLarge},
        {badState, VCase::invalidAudioUnitState},   {crowded, VCase::tooManyParameters},
        {tooManyNodes, VCase::tooManyNodes},        {repeated, VCase::duplicateNodeID},
    };
    store.save(ConfigurationDocument{2, {}});
    const auto before = readFile(file);
    for (const auto& [broken, expected] : rows) {
        ConfigurationDocument document{2, {}};
        document.setPipelines({broken});
        // Each broken pipeline is tried alone, so an error can come only from the fault its row
        // names.
        EXPECT_EQ(validationErrorOf([&] { store.save(document); }), expected);
        // The same pipeline inside a preset.
        document.setPipelines({});
        document.setPresets({PipelinePreset{UUID{}, "Rock", broken}});
        EXPECT_EQ(validationErrorOf([&] { store.save(document); }), expected);
    }
    ConfigurationDocument duplicates{2, {}};
    duplicates.setPipelines({pipeline("d"), pipeline("d")});
    EXPECT_EQ(validationErrorOf([&] { store.save(duplicates); }), VCase::duplicatePipeline);

    // JSON has no form for NaN, so this one is refused by the encoder and not by the validation.
    auto nonFinite = withChangedNode(
        [](AUNodeConfiguration& node) { node.setParameters({{1, std::numeric_limits<float>::quiet_NaN()}}); });
    EXPECT_THROW(store.save(ConfigurationDocument{2, {nonFinite}}), JsonEncodingError);
    // One comparison after the whole series: none of the refused saves changed a byte.
    EXPECT_EQ(readFile(file), before);
}

namespace {

// A document that names its number in a parameter, with some 64 KB of plug-in state, so that writing it takes
// long enough for kills to land in every step of a save.
ConfigurationDocument numberedDocument(int number) {
    // The run of A is valid Base64, as its length is a multiple of four, and the text stays below
    // the 512 KiB state bound.
    const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>blob</key><data>" +
                             std::string(65536, 'A') + "</data></dict></plist>\n";
    const AUNodeConfiguration::State state{text.begin(), text.end()};
    // A float holds whole numbers exactly up to 2^24, so the numbers 0 to 201 come back unchanged.
    return ConfigurationDocument{2, {pipeline("speakers", AudioDirection::output,
                                              {node({{0, static_cast<float>(number)}}, state)})}};
}

int numberOf(const ConfigurationDocument& document) {
    return static_cast<int>(document.pipelines().at(0).nodes().at(0).parameters().at(0));
}

std::vector<std::string> straysIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator{folder}) {
        // The leading dot tells temporary files apart from configuration.json itself.
        if (entry.path().filename().string().starts_with(".configuration.json.")) {
            names.push_back(entry.path().filename().string());
        }
    }
    return names;
}

}  // namespace

TEST_F(ConfigurationStoreTest, SavesKilledAtRandomMomentsLeaveAWholeDocumentAndNoLastingStrays) {
    store.save(numberedDocument(0));
    const auto started = std::chrono::steady_clock::now();
    // Only the second save is timed, because it replaces an existing file, as the saves in the
    // children do.
    store.save(numberedDocument(0));
    const auto oneSave = std::chrono::steady_clock::now() - started;

    // Each child saves the next document and is killed somewhere between before and after its save.
    std::mt19937 random{2801};
    // The upper end is one and a half times a save: if one takes 2 ms, kills fall between 0 and 3
    // ms, so some come after the save has finished.
    std::uniform_int_distribution<std::int64_t> moment{0, std::chrono::nanoseconds{oneSave}.count() * 3 / 2};
    // The number of the last document found; a killed save may leave this one or its own.
    int onDisk = 0;
    for (int next = 1; next <= 200; ++next) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        // The child gets its own copy of the store and of this fixture. It must leave through
        // _exit, which runs no destructors, or it would delete the temporary folder the parent
        // still uses.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            // This byte tells the parent that the save is about to start, so the time taken by the
            // fork does not eat into the random delay.
            const char go = 'g';
            if (::write(ready[1], &go, 1) != 1) {
                ::_exit(2);
            }
            // No exception may leave this block, or the child would carry on as a second test
            // runner.
            try {
                store.save(numberedDocument(next));
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        char go = 0;
        // Waits for the child's byte. With the parent's own write end closed, a child that died
        // early gives end of file, so read returns 0 and the test fails instead of hanging.
        ASSERT_EQ(::read(ready[0], &go, 1), 1);
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::nanoseconds{moment(random)});
        ::kill(child, SIGKILL);
        int status = 0;
        // Reaps the child before the file is read, so no write is still under way.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Either the kill came in time or the save finished normally; exit codes 1 and 2 mean that
        // the save or the signal to the parent failed.
        ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;

        // load() decodes the whole file, so a half-written document would throw here.
        const auto found = numberOf(store.load());
        ASSERT_TRUE(found == onDisk || found == next) << "after kill " << next << ": document " << found;
        // If 4 was on disk and save 5 was killed, both 4 and 5 are right. Should 4 be found, the
        // next round accepts 4 or 6, but no longer 5.
        onDisk = found;
    }

    // What the killed saves left behind, aged past the bound, goes with the next save; a save in progress (a
    // fresh temporary file) keeps its file. One aged stray is made by hand, so the check never runs empty.
    const auto folder = file.parent_path();
    writeFile(folder / ".configuration.json.0D1E5F31-9A4C-4D7A-8E21-6B0D4C3A2F10.tmp", "{");
    // The extra minute keeps the files past the bound even after the time is cut to whole seconds.
    const auto aged = std::chrono::system_clock::now() - AtomicFileStore::staleTemporaryAge - std::chrono::minutes{1};
    const auto agedSeconds = std::chrono::duration_cast<std::chrono::seconds>(aged.time_since_epoch()).count();
    // Access time first, then modification time; both are set back.
    const timespec agedTimes[2] = {{agedSeconds, 0}, {agedSeconds, 0}};
    // Listed before the fresh file below is made, so that one is not aged along with the others.
    const auto strays = straysIn(folder);
    for (const auto& name : strays) {
        ASSERT_EQ(::utimensat(AT_FDCWD, (folder / name).c_str(), agedTimes, 0), 0) << name;
    }
    const std::string inProgress = ".configuration.json.6B0D4C3A-2F10-4D7A-8E21-0D1E5F319A4C.tmp";
    writeFile(folder / inProgress, "{");
    store.save(numberedDocument(201));
    // The exact match checks three things at once: the aged files are gone, the fresh one stays,
    // and this save left no temporary file of its own.
    EXPECT_EQ(straysIn(folder), std::vector<std::string>{inProgress}) << strays.size() << " aged strays";
    EXPECT_EQ(numberOf(store.load()), 201);
}
