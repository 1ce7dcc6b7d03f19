// The client watcher on the real virtual device, in virtual time: simulated applications play into and
// record from it, the process table names them, and the watcher's lease, poll and lists are checked.
#include "ControlTestSupport.hpp"

#include <Control/AudioClientNames.hpp>
#include <Control/AudioClientWatcher.hpp>

#include <BrumeCore/BrumeVirtualEndpointUIDs.hpp>

#include <AppKit/RunningApplicationTestControls.hpp>
#include <CoreFoundation/String.hpp>
#include <Dispatch/VirtualTime.hpp>
#include <HAL/HAL.hpp>

#include <unistd.h>

#include <chrono>

namespace brume::test {
namespace {

namespace hal = platform::hal;
namespace appkit = platform::appkit;
using namespace std::chrono_literals;
using dispatch::VirtualTime;
using Direction = AudioDirection;

// Braced initialisers are evaluated left to right, so the path is built from name before name is
// moved into its own field.
appkit::test::SimulatedProcess application(std::string name, std::string bundle = "com.example.app") {
    return {"/Applications/" + name + ".app/Contents/MacOS/" + name, std::nullopt, std::move(bundle), std::move(name),
            true};
}

// The plug-in, the process table and the virtual clock are global to the process, so each test
// sets them up and puts them back. Tests drive time themselves: nothing timed happens until the
// clock is advanced.
class ClientWatcher : public ::testing::Test {
protected:
    void SetUp() override {
        VirtualTime::enable();
        const auto error = hal::server::loadPlugIn(BRUME_DRIVER_BUNDLE_DIR);
        ASSERT_FALSE(error.has_value()) << error->what();
    }
    void TearDown() override {
        // The watcher and the clients go first, while the simulated HAL, the process table and
        // virtual time they use are still in place.
        watcher_.reset();
        clients_.clear();
        hal::test::reset();
        appkit::test::reset();
        VirtualTime::disable();
    }

    // Finds the device by its UID through the HAL's translation property. The translation holds
    // pointers to both ends, so the answer is written into device rather than into the translation
    // itself.
    static hal::AudioObjectID virtualDevice() {
        const auto uid = platform::cf::Retained<platform::cf::StringRef>::adopt(
            platform::cf::stringCreateWithUTF8(BrumeVirtualEndpointUIDs::device));
        auto reference = uid.get();
        hal::AudioObjectID device = 0;
        hal::AudioValueTranslation translation{&reference, sizeof reference, &device, sizeof device};
        std::uint32_t size = sizeof translation;
        const hal::AudioObjectPropertyAddress where{hal::property::translateUIDToDevice, hal::scope::global,
                                                    hal::mainElement};
        // EXPECT rather than ASSERT, since the fatal form needs a function returning void.
        EXPECT_EQ(hal::AudioObjectGetPropertyData(hal::systemObject, &where, 0, nullptr, &size, &translation), 0);
        return device;
    }

    // A simulated application playing into the virtual device (started unless asked not to).
    void play(std::int32_t pid, std::optional<appkit::test::SimulatedProcess> process, bool start = true) {
        // Without a process the table is left as it stands, which lets a test prepare several
        // entries, or none, before the player appears.
        if (process) {
            appkit::test::setProcess(pid, std::move(*process));
        }
        auto player = hal::Player::create(virtualDevice(), 2, hal::testSignal(), pid);
        ASSERT_NE(player, nullptr);
        if (start) {
            ASSERT_EQ(player->start(), 0);
        }
        clients_.push_back(std::move(player));
    }
    void record(std::int32_t pid, appkit::test::SimulatedProcess process) {
        appkit::test::setProcess(pid, std::move(process));
        auto recorder = hal::Recorder::create(virtualDevice(), 0, pid);
        ASSERT_NE(recorder, nullptr);
        ASSERT_EQ(recorder->start(), 0);
        clients_.push_back(std::move(recorder));
    }

    void watch() {
        // The sink reads watcher_, which is assigned only once create() has returned, so events
        // must come later, on the watcher's queue. The check inside holds the watcher to that
        // queue.
        watcher_ = AudioClientWatcher::create(clientNames, [this](const EngineEventEnvelope& envelope) {
            EXPECT_TRUE(watcher_->queue()->isCurrent());
            events_.push_back(envelope.event());
        });
        VirtualTime::runUntilIdle();
    }
    // The events since the last call, described.
    std::vector<std::string> sent() {
        // Pending work runs first, so its events are included. The exchange then empties events_,
        // so a second call with nothing new returns an empty list.
        VirtualTime::runUntilIdle();
        std::vector<std::string> lines;
        for (const auto& event : std::exchange(events_, {})) {
            lines.push_back(describe(event));
        }
        return lines;
    }

    // Owning a client is what keeps it playing or recording; dropping it ends it. shared_ptr<void>
    // still runs the right destructor, so players and recorders can share one vector.
    std::vector<std::shared_ptr<void>> clients_;
    std::shared_ptr<AudioClientWatcher> watcher_;
    std::vector<EngineEvent> events_;  // the watcher's queue, read between steps
};

TEST_F(ClientWatcher, ALeaseSendsBothListsAndThenOnlyChanges) {
    watch();
    VirtualTime::advance(5s);
    EXPECT_TRUE(sent().empty()) << "no lease, no work";

    // The clock stands at 5 s here, so this lease runs to 8 s.
    watcher_->setFeeds({MeterFeed::clients});
    EXPECT_EQ(sent(), (std::vector<std::string>{"clients input", "clients output"})) << "at once, even empty";
    VirtualTime::advance(1s);
    EXPECT_TRUE(sent().empty());
    // Music starts at 6 s and is reported by 7 s. Only the output list is sent, because the input
    // list has not changed.
    play(940001, application("Music"));
    VirtualTime::advance(1s);
    EXPECT_EQ(sent(), (std::vector<std::string>{"clients output Music"}));

    // Without a renewal the lease ends 3 s after it was taken; what was sent is forgotten then.
    VirtualTime::advance(1s);
    // Radio starts at 8 s, just as the lease runs out, so the next 3 s bring no event although the
    // list has changed.
    play(940002, application("Radio"));
    VirtualTime::advance(3s);
    EXPECT_TRUE(sent().empty());
    // At 11 s a new lease starts afresh: both lists are sent whole, including the empty input list
    // and Music, which the first lease had already reported. The other feed in the set makes no
    // difference.
    watcher_->setFeeds({MeterFeed::routeLevels, MeterFeed::clients});
    EXPECT_EQ(sent(), (std::vector<std::string>{"clients input", "clients output Music Radio"}));

    // Renewing within 3 s keeps it past the first lease's end.
    VirtualTime::advance(2s);
    // Renewed 2 s into the lease, at 13 s. Unlike a new lease, a renewal does not send the lists
    // again.
    watcher_->setFeeds({MeterFeed::clients});
    EXPECT_TRUE(sent().empty());
    // Drops Radio, the last client added. The change is reported by 14 s, the moment at which the
    // unrenewed lease would have ended.
    clients_.pop_back();
    VirtualTime::advance(1s);
    EXPECT_EQ(sent(), (std::vector<std::string>{"clients output Music"}));

    // A set without clients ends it at once.
    watcher_->setFeeds({MeterFeed::routeLevels});
    // Music's departure would be a change to report if the watcher were still polling.
    clients_.clear();
    VirtualTime::advance(3s);
    EXPECT_TRUE(sent().empty());
}

TEST_F(ClientWatcher, NamesAreDeduplicatedSortedThenSixteenKeptEachCutTo64Characters) {
    // 70 characters, 208 bytes; sorts first.
    const std::string longName = "0" + repeated(combiningE, 69);
    // The first character takes 1 byte and the other 69 take 3 each: 1 + 69 × 3 = 208. The leading
    // 0 sorts before the A of the other names.
    play(941000, application(longName));
    for (int i = 1; i <= 16; ++i) {
        // The padded number keeps text order equal to numeric order; without it App 10 would sort
        // before App 2.
        const auto name = std::string("App ") + (i < 10 ? "0" : "") + std::to_string(i);
        play(941000 + i, application(name));
    }
    play(941100, application("App 03"));  // a second process of one application
    // Eighteen players give 17 names, as the two App 03 processes merge. clientNames neither
    // limits the count nor cuts a name: the long one comes back whole. Both limits show up only in
    // the watcher's event below.
    const auto names = clientNames(Direction::output);
    ASSERT_EQ(names.size(), 17u);
    EXPECT_EQ(names.front(), longName);
    EXPECT_EQ(names[1], "App 01");
    EXPECT_EQ(names.back(), "App 16");
    EXPECT_TRUE(clientNames(Direction::input).empty());

    watch();
    watcher_->setFeeds({MeterFeed::clients});
    VirtualTime::runUntilIdle();
    // Read directly instead of through sent(), because the payload itself is needed. The input
    // list comes first, so index 1 is the output list.
    ASSERT_EQ(events_.size(), 2u);
    const auto& sentNames = events_[1].clientsPayload()->names;
    ASSERT_EQ(sentNames.size(), 16u);
    // 64 characters are kept: the 0 and 63 of the three-byte ones, 190 bytes in all. With this
    // name in front, App 01 to App 15 fill the other 15 places and App 16 is left out.
    EXPECT_EQ(sentNames.front(), "0" + repeated(combiningE, 63)) << "cut between characters";
    EXPECT_EQ(sentNames.back(), "App 15");
}

// Who is named and how: one player per row, with the process table the row gives.
TEST_F(ClientWatcher, EachProcessIsNamedOrLeftOutByItsApplication) {
    const auto self = static_cast<std::int32_t>(getpid());
    constexpr std::int32_t helper = 942001;
    constexpr std::int32_t owner = 942002;
    struct Row {
        const char* name;
        std::int32_t pid;
        std::vector<std::pair<std::int32_t, appkit::test::SimulatedProcess>> table;
        std::vector<std::string> expected;
    };
    // Builds a process with no bundle and no name of its own, so it can be named only by its
    // responsible process or by its path.
    const auto helperOf = [](std::int32_t responsible, std::optional<std::string> path = "/usr/libexec/helper") {
        return appkit::test::SimulatedProcess{std::move(path), responsible, std::nullopt, std::nullopt, false};
    };
    // Each row gives the playing pid, the process table and the names expected. In the second row
    // the player runs as 942001, whose responsible process is 942002, so it is listed as Browser.
    // Naming 942001 itself, or 0, as responsible leads back to the helper, and the last part of
    // its path is used.
    const std::vector<Row> rows = {
        {"an application by its localized name", owner, {{owner, application("Browser")}}, {"Browser"}},
        {"a helper by its responsible application", helper,
         {{helper, helperOf(owner)}, {owner, application("Browser")}}, {"Browser"}},
        {"the product's own application", owner, {{owner, application("Brume", "com.northfen.Brume.Control")}}, {}},
        {"a helper of the product's own application", helper,
         {{helper, helperOf(owner)}, {owner, application("Brume", "com.northfen.Brume")}}, {}},
        {"the engine's own process", self, {}, {}},
        {"the engine's own process under another application", self,
         {{self, helperOf(owner)}, {owner, application("Host")}}, {}},
        {"an application without a name, by its bundle", owner,
         {{owner, {"/Applications/Editor.app/Contents/MacOS/editor", std::nullopt, "com.example.editor", std::nullopt,
                   true}}},
         {"Editor"}},
        {"no application, by its executable", helper, {{helper, helperOf(helper, "/usr/bin/say")}}, {"say"}},
        {"a responsible process below 1 means itself", helper, {{helper, helperOf(0, "/usr/bin/afplay")}},
         {"afplay"}},
        {"no application and no path", helper, {{helper, helperOf(helper, std::nullopt)}}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (const auto& [pid, process] : row.table) {
            appkit::test::setProcess(pid, process);
        }
        // The row's table is already in place, so no process is passed that would overwrite it.
        play(row.pid, std::nullopt);
        EXPECT_EQ(clientNames(Direction::output), row.expected);
        // The player and the table entries must both go before the next row, which reuses the same
        // pids and expects only its own names.
        clients_.clear();
        appkit::test::reset();
    }
}

TEST_F(ClientWatcher, OnlyRunningClientsOfTheVirtualDeviceCountAndFailedReadsAreEmpty) {
    record(943001, application("Recorder"));
    play(943002, application("Idle"), false);
    EXPECT_EQ(clientNames(Direction::input), (std::vector<std::string>{"Recorder"}));
    EXPECT_TRUE(clientNames(Direction::output).empty()) << "a player that has not started";

    const hal::AudioObjectPropertyAddress list{hal::property::processObjectList, hal::scope::global, hal::mainElement};
    std::uint32_t size = 0;
    ASSERT_EQ(hal::AudioObjectGetPropertyDataSize(hal::systemObject, &list, 0, nullptr, &size), 0);
    // The size is in bytes and each object ID takes 4, so two processes give 8 / 4 = 2 entries.
    // The idle player has a process object too, although it is not listed as a client.
    std::vector<hal::AudioObjectID> processes(size / 4);
    ASSERT_EQ(hal::AudioObjectGetPropertyData(hal::systemObject, &list, 0, nullptr, &size, processes.data()), 0);
    ASSERT_EQ(processes.size(), 2u);
    using Operation = hal::test::PropertyOperation;
    // Each of the three failing reads is enough on its own to leave the process out. The device
    // list already fails at its size query, before any of its data is read. That the input list
    // empties also shows that processes[0] is the recorder's.
    for (const auto& [selector, operation] : {std::pair{hal::property::processPID, Operation::get},
                                              std::pair{hal::property::processIsRunningInput, Operation::get},
                                              std::pair{hal::property::processDevices, Operation::getSize}}) {
        hal::test::injectStatus(processes[0], selector, operation, hal::status::unknownProperty);
        EXPECT_TRUE(clientNames(Direction::input).empty());
        // Cleared on every pass, so that each result comes from a single failure.
        hal::test::clearInjectedStatus(processes[0], selector, operation);
    }
    hal::test::injectStatus(hal::systemObject, hal::property::processObjectList, Operation::get,
                            hal::status::illegalOperation);
    EXPECT_TRUE(clientNames(Direction::input).empty());
    hal::test::clearInjectedStatus(hal::systemObject, hal::property::processObjectList, Operation::get);
    // The name returns once the failures are cleared, so a failed read leaves nothing behind.
    EXPECT_EQ(clientNames(Direction::input), (std::vector<std::string>{"Recorder"}));

    // Without the virtual device nothing is listed, whatever the processes do.
    hal::server::unloadPlugIns();
    EXPECT_TRUE(clientNames(Direction::input).empty());
}

// The outermost bundle wins, so Render inside Suite gives Suite. A folder called just .app has no
// name to offer, and .APP does not match, so both fall back to the last path component. The
// explicit length 17 is 12 characters, a NUL and 4 more, which a plain literal would lose; the
// name stops at the NUL. A lone C3 byte is incomplete UTF-8 and becomes the replacement character,
// EF BF BD. Only the empty path has no name.
TEST(ProcessNames, FromExecutablePaths) {
    const struct {
        std::string_view path;
        std::optional<std::string> name;
    } rows[] = {
        {"/Applications/Player.app/Contents/MacOS/Player", "Player"},
        {"/Applications/Suite.app/Contents/Helpers/Render.app/Contents/MacOS/render", "Suite"},
        {"/usr/bin/say", "say"},
        {"/opt/tools/.app/bin/tool", "tool"},
        {"/Applications/Odd.APP/odd", "odd"},
        {std::string_view("/usr/bin/say\0junk", 17), "say"},
        {"/usr/bin/caf\xC3", "caf\xEF\xBF\xBD"},
        {"/", "/"},
        {"", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.path));
        EXPECT_EQ(processNameFromPath(row.path), row.name);
    }
}

}  // namespace
}  // namespace brume::test
