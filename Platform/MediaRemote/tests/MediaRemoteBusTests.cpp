// The two operations against MPRIS players on a private session bus: which player answers, what its art URL
// gives, and which notices its signals become, posted on the registered queue.
#include <MediaRemote/MediaRemote.hpp>

#include "BusTestSupport.hpp"

#include <CoreFoundation/CoreFoundation.hpp>
#include <Dispatch/Dispatch.hpp>
#include <Foundation/NotificationCenter.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

namespace platform::mediaremote {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Null information (none), information without artwork (an empty inner value), or the artwork's bytes.
using Info = std::optional<std::optional<Bytes>>;

// Both optionals are engaged here, so even an empty byte list would differ from having no artwork.
Info withArtwork(Bytes bytes) { return Info{std::optional<Bytes>{std::move(bytes)}}; }
// Only the outer optional is engaged. A plain nullopt would instead mean that no information came
// at all.
Info withoutArtwork() { return Info{std::optional<Bytes>{}}; }

// One bus serves the whole suite, so each test has to quit its players before it ends; a player
// left running could answer the next test's requests.
class MediaRemoteBus : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = test::testFolder("mediaremote-bus");
        // Starting the bus also sets DBUS_SESSION_BUS_ADDRESS in this process, and the players
        // spawned later inherit it.
        bus = test::PrivateSessionBus::start(folder / "bus", whyNoBus);
    }
    static void TearDownTestSuite() {
        // The daemon is killed and reaped first, because its configuration and log lie in the
        // folder removed next.
        bus.reset();
        std::filesystem::remove_all(folder);
    }
    void SetUp() override {
        if (!bus) {
            GTEST_SKIP() << "no D-Bus daemon could start here, so the session-bus tests cannot run: " << whyNoBus;
        }
    }

    // Turns the asynchronous request into a blocking call: the handler fills the result on a queue
    // of its own while the caller waits on the semaphore. A null dictionary leaves the result as
    // nullopt.
    static Info info() {
        const auto queue = dispatch::Queue::create("test.answers");
        dispatch::Semaphore done;
        Info result;
        MRMediaRemoteGetNowPlayingInfo(queue, [&](cf::DictionaryRef dictionary) {
            EXPECT_TRUE(queue->isCurrent());
            if (dictionary != nullptr) {
                const auto artwork = cf::dictionaryGetValue(dictionary, nowPlayingInfoArtworkDataKey);
                result.emplace();
                if (artwork != nullptr) {
                    EXPECT_EQ(cf::getTypeID(artwork), cf::dataGetTypeID());
                    const auto data = static_cast<cf::DataRef>(artwork);
                    // Copies the bytes out, so the result does not depend on the dictionary once
                    // the handler has returned.
                    result->emplace(cf::dataGetBytePtr(data), cf::dataGetBytePtr(data) + cf::dataGetLength(data));
                }
            }
            done.signal();
        });
        EXPECT_TRUE(done.wait(dispatch::Time::now() + test::hangGuard)) << "no answer";
        return result;
    }

    // The file is written before its URL is returned, so a player never announces art that is not
    // there yet.
    static std::string artFile(const std::string& name, const Bytes& bytes) {
        test::writeFile(folder / name, bytes);
        return "file://" + (folder / name).string();
    }

    static inline std::filesystem::path folder;
    static inline std::optional<test::PrivateSessionBus> bus;
    static inline std::string whyNoBus;
};

TEST_F(MediaRemoteBus, ThePlayingPlayerAnswersWithItsLocalArtFile) {
    EXPECT_EQ(info(), std::nullopt) << "no player: no information";

    auto paused = test::TestPlayer::start("brume.a");
    auto playing = test::TestPlayer::start("brume.b");
    ASSERT_TRUE(paused && playing);
    // Only this player needs a status, since a test player starts as "Playing". It was also
    // started first, so an answer from the other one shows that status decides and not starting
    // order.
    ASSERT_TRUE(paused->send("status Paused"));
    ASSERT_TRUE(paused->send("art " + artFile("a.png", {1, 2, 3})));
    ASSERT_TRUE(playing->send("art " + artFile("b.png", {4, 5})));
    EXPECT_EQ(info(), withArtwork({4, 5}));

    // A paused player comes before a stopped one; a player that quits is not asked.
    ASSERT_TRUE(playing->send("status Stopped"));
    // The statuses are now Paused and Stopped, so the answer moves to the first player's bytes.
    EXPECT_EQ(info(), withArtwork({1, 2, 3}));
    playing->quit();
    EXPECT_EQ(info(), withArtwork({1, 2, 3}));

    // Information without artwork: a remote art URL, a missing file, none at all.
    for (const std::string command : {"art https://example.org/a.png", "art file:///nonexistent/a.png", "noart"}) {
        ASSERT_TRUE(paused->send(command));
        EXPECT_EQ(info(), withoutArtwork()) << command;
    }
    paused->quit();
    // With the last player gone the answer is null again, not a dictionary without artwork.
    EXPECT_EQ(info(), std::nullopt);
}

TEST_F(MediaRemoteBus, PlayerSignalsBecomeTheThreeNoticesOnTheRegisteredQueue) {
    const auto queue = dispatch::Queue::create("test.notices");
    std::mutex mutex;
    // The handlers append here under the mutex and signal once per entry, so each successful wait
    // in next() finds an entry to take.
    std::deque<std::string> notices;
    dispatch::Semaphore arrived;
    std::vector<std::shared_ptr<foundation::NotificationObserver>> observers;
    // All three names are observed into one list, so a notice of the wrong kind or in the wrong
    // order fails the next comparison.
    for (const char* name : {"kMRMediaRemoteNowPlayingInfoDidChangeNotification",
                             "kMRMediaRemoteNowPlayingApplicationDidChangeNotification",
                             "kMRMediaRemoteNowPlayingApplicationIsPlayingDidChangeNotification"}) {
        observers.push_back(foundation::NotificationCenter::defaultCenter().addObserver(
            name, nullptr, nullptr, [&](const foundation::Notification& n) {
                EXPECT_TRUE(queue->isCurrent()) << n.name;
                const std::lock_guard lock(mutex);
                notices.push_back(n.name);
                arrived.signal();
            }));
    }
    MRMediaRemoteRegisterForNowPlayingNotifications(queue);
    info();  // answered after the registration, which is then in place
    const auto next = [&]() -> std::string {
        // A notice that never comes yields "(none)", which fails the comparison instead of hanging
        // the test.
        if (!arrived.wait(dispatch::Time::now() + test::hangGuard)) {
            return "(none)";
        }
        const std::lock_guard lock(mutex);
        auto name = notices.front();
        notices.pop_front();
        return name;
    };

    auto player = test::TestPlayer::start("brume.notices");
    ASSERT_TRUE(player);
    // The player taking its bus name is what counts as a change of application.
    EXPECT_EQ(next(), "kMRMediaRemoteNowPlayingApplicationDidChangeNotification");
    ASSERT_TRUE(player->send("art " + artFile("n.png", {9})));
    // New art changes the Metadata property, which becomes the information notice; the
    // PlaybackStatus change below becomes the playing one.
    EXPECT_EQ(next(), "kMRMediaRemoteNowPlayingInfoDidChangeNotification");
    ASSERT_TRUE(player->send("status Paused"));
    EXPECT_EQ(next(), "kMRMediaRemoteNowPlayingApplicationIsPlayingDidChangeNotification");
    player->quit();
    // Giving up the bus name raises the same notice as taking it.
    EXPECT_EQ(next(), "kMRMediaRemoteNowPlayingApplicationDidChangeNotification");

    // The handlers hold references to this test's locals, so they have to be removed before it
    // returns.
    for (const auto& observer : observers) {
        foundation::NotificationCenter::defaultCenter().removeObserver(observer);
    }
    // The empty block waits behind whatever is already on the queue, so handlers still under way
    // finish before the check for surplus notices. It has to come before the lock, since a handler
    // waiting for the mutex would otherwise block the queue forever.
    queue->sync([] {});
    const std::lock_guard lock(mutex);
    EXPECT_TRUE(notices.empty());
}

}  // namespace
}  // namespace platform::mediaremote
