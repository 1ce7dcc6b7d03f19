// The engine program end to end: the real executable started as a child process on a private simulated
// machine, driven from this process through the control client, as the control application would. What
// the machine does is read from outside: the default devices from its defaults file, what the speakers
// played from their WAV file. Everything runs in real time, so waits are short polls with limits.
#include "EngineProcess.hpp"

#include <BrumeCtl/EngineControlClient.hpp>
#include <BrumeCtl/EngineControlError.hpp>

#include <Protocol/EngineCommand.hpp>
#include <Protocol/EngineCommandEnvelope.hpp>
#include <Protocol/EngineEvent.hpp>

#include <BrumeCore/AUNodeConfiguration.hpp>
#include <BrumeCore/RouteTransaction.hpp>

#include <XPC/ServiceDirectory.hpp>

#include <gtest/gtest.h>

#include <sys/inotify.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <numbers>
#include <chrono>
#include <set>
#include <thread>

namespace enginetest {
namespace {

using brume::AudioDirection;
using brume::EngineCommand;
using brume::EngineCommandEnvelope;
using brume::EngineControlClient;
using brume::EngineControlError;
using brume::EngineEvent;
using brume::EngineEventEnvelope;
using Strings = std::vector<std::string>;

const std::string virtualUID = "com.northfen.Brume.driver";
const Strings physicalDefaults{"Speakers", "Speakers", "Microphone"};

// The built-in equaliser: its middle band at 1 kHz, +6 dB, Q 1; the others at their defaults.
constexpr std::uint32_t equaliserType = 0x61756678;     // 'aufx'
constexpr std::uint32_t equaliserSubtype = 0x65713362;  // 'eq3b'
constexpr std::uint32_t standInMaker = 0x5374646e;      // 'Stdn'
constexpr std::array<std::array<double, 3>, 3> bands{{{100.0, 0.0, 0.7071}, {1000.0, 6.0, 1.0}, {10000.0, 0.0, 0.7071}}};

brume::RouteTransaction transaction(AudioDirection direction, const std::string& uid, bool withEqualiser) {
    const brume::AudioStreamFormat format(48000, 2, false, brume::AudioSampleRepresentation::float32);
    std::vector<brume::AUNodeConfiguration> nodes;
    std::vector<brume::AUComponentDescriptor> components;
    if (withEqualiser) {
        const brume::AUComponentDescriptor equaliser(equaliserType, equaliserSubtype, standInMaker, 0x10000,
                                                     "Three-Band Equaliser");
        nodes.emplace_back(brume::UUID(), equaliser, false,
                           brume::AUNodeConfiguration::Parameters{{3, 1000.0F}, {4, 6.0F}, {5, 1.0F}});
        components.push_back(equaliser);
    }
    return brume::RouteTransaction(
        brume::DevicePipelineConfiguration(direction, brume::AudioDeviceIdentity(uid, uid, "Simulated"), false, nodes),
        brume::RouteCapabilities(format, 2, uid, direction, components));
}

// The amplitude of the tone's frequency in `samples` (a least-squares fit of a sine and a cosine) and what
// is left of the signal after the fit, as an RMS value.
struct ToneFit {
    double amplitude = 0;
    double residual = 0;
};
ToneFit fitTone(const std::vector<float>& samples) {
    const double w = 2.0 * std::numbers::pi * Machine::toneFrequency / 48000.0;
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (std::size_t n = 0; n < samples.size(); ++n) {
        const double s = std::sin(w * static_cast<double>(n)), c = std::cos(w * static_cast<double>(n));
        const auto y = static_cast<double>(samples[n]);
        ss += s * s, sc += s * c, cc += c * c, ys += y * s, yc += y * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    double left = 0;
    for (std::size_t n = 0; n < samples.size(); ++n) {
        const double e = static_cast<double>(samples[n]) - a * std::sin(w * static_cast<double>(n)) - b * std::cos(w * static_cast<double>(n));
        left += e * e;
    }
    return {std::hypot(a, b), std::sqrt(left / static_cast<double>(samples.size()))};
}

// The application's tone through the three peaking sections (cookbook coefficients, double precision),
// worked out offline; its steady-state amplitude is what the speakers must play.
double referenceAmplitude() {
    std::vector<float> out;
    std::array<std::array<double, 2>, 3> state{};
    for (std::size_t n = 0; n < 48000; ++n) {
        double x = static_cast<double>(Machine::toneAmplitude) *
                   std::sin(2.0 * std::numbers::pi * Machine::toneFrequency * static_cast<double>(n) / 48000.0);
        for (std::size_t k = 0; k < bands.size(); ++k) {
            const double a = std::pow(10.0, bands[k][1] / 40.0);
            const double w0 = 2.0 * std::numbers::pi * bands[k][0] / 48000.0;
            const double alpha = std::sin(w0) / (2.0 * bands[k][2]);
            const double a0 = 1.0 + alpha / a;
            const double b0 = (1.0 + alpha * a) / a0, b1 = -2.0 * std::cos(w0) / a0, b2 = (1.0 - alpha * a) / a0;
            const double a1 = b1, a2 = (1.0 - alpha / a) / a0;
            const double y = b0 * x + state[k][0];
            state[k][0] = b1 * x - a1 * y + state[k][1];
            state[k][1] = b2 * x - a2 * y;
            x = y;
        }
        out.push_back(static_cast<float>(x));
    }
    return fitTone({out.end() - 4800, out.end()}).amplitude;
}

std::string eventName(const EngineEvent& event) {
    static constexpr std::array<const char*, 13> names{"state",     "devices",    "devicesLegacy", "components",
                                                       "counters",  "audioUnitState", "error",     "monitoring",
                                                       "outputMeter", "routeLevel", "routeSpectrum", "clients",
                                                       "permissions"};
    return names.at(static_cast<std::size_t>(event.kind()));
}

// Every event a subscribed client received, with when it came.
class EventLog {
public:
    void add(const EngineEventEnvelope& envelope) {
        const std::lock_guard guard{lock_};
        events_.push_back({std::chrono::steady_clock::now(), envelope.event()});
    }
    struct Entry {
        std::chrono::steady_clock::time_point at;
        EngineEvent event;
    };
    std::vector<Entry> entries() const {
        const std::lock_guard guard{lock_};
        return events_;
    }
    std::size_t size() const {
        const std::lock_guard guard{lock_};
        return events_.size();
    }
    bool has(const std::string& name, std::size_t count = 1) const {
        std::size_t found = 0;
        for (const auto& entry : entries()) {
            found += eventName(entry.event) == name ? 1 : 0;
        }
        return found >= count;
    }

private:
    mutable std::mutex lock_;
    std::vector<Entry> events_;
};

EngineEvent send(EngineControlClient& client, EngineCommand command) {
    return client.send(EngineCommandEnvelope(EngineCommandEnvelope::currentVersion, std::move(command))).event();
}

std::string stateOf(const EngineEvent& event) {
    const auto* state = event.statePayload();
    return state == nullptr ? eventName(event) : std::string(brume::caseName(state->state.kind()));
}

// Region files made and removed under /tmp while an inotify watch is open.
class RegionWatch {
public:
    RegionWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        ::inotify_add_watch(fd_, "/tmp", IN_CREATE | IN_DELETE);
    }
    ~RegionWatch() { ::close(fd_); }
    RegionWatch(const RegionWatch&) = delete;
    RegionWatch& operator=(const RegionWatch&) = delete;
    // Names made since the watch started that still exist and that no running process maps (another
    // suite's regions may come and go meanwhile), and how many were made and removed again. A region of a
    // live process is briefly unmapped between its creation and its mapping, and again before its unlink,
    // so only a name that stays unmapped across a few looks counts.
    std::pair<std::set<std::string>, std::size_t> settle() {
        auto orphans = look();
        for (int retry = 0; retry < 10 && !orphans.empty(); ++retry) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            orphans = look();
        }
        return {orphans, removed_};
    }

private:
    std::set<std::string> look() {
        alignas(inotify_event) char buffer[8192];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                const std::string name = event->len > 0 ? event->name : "";
                if (name.rfind("brume-", 0) == 0) {
                    if ((event->mask & IN_CREATE) != 0) {
                        made_.insert(name);
                    } else if (made_.erase(name) > 0) {
                        ++removed_;
                    }
                }
                at += sizeof(inotify_event) + event->len;
            }
        }
        std::set<std::string> orphans;
        for (const auto& name : made_) {
            if (fs::exists("/tmp/" + name) && !mappedByAnyProcess("/tmp/" + name)) {
                orphans.insert(name);
            }
        }
        return orphans;
    }

    static bool mappedByAnyProcess(const std::string& path) {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
            std::ifstream maps(entry.path() / "maps");
            for (std::string line; std::getline(maps, line);) {
                if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) {
                    return true;
                }
            }
        }
        return false;
    }

    int fd_;
    std::set<std::string> made_;
    std::size_t removed_ = 0;
};

class EngineProgram : public ::testing::Test {
protected:
    void SetUp() override { platform::xpc::setServiceDirectory(machine_.sockets); }
    void TearDown() override { platform::xpc::setServiceDirectory(std::nullopt); }

    // Ready once the engine has bound a socket of its own (a killed engine's stays behind) and the
    // machine has published its defaults.
    void startRunningEngine() {
        const auto stale = socketIdentity();
        fs::remove(machine_.defaults);
        engine_ = startEngine(machine_);
        const bool ready = waitFor([&] {
            const auto bound = socketIdentity();
            return bound && bound != stale && !machine_.currentDefaults().empty();
        });
        if (!ready) {
            engine_->kill();
            FAIL() << "the engine did not come up: " << engine_->errorText();
        }
    }
    // The socket file's inode and change time: a new socket may reuse the inode of one removed.
    std::optional<std::pair<ino_t, std::int64_t>> socketIdentity() const {
        struct stat info {};
        if (::stat(machine_.socket().c_str(), &info) != 0) {
            return std::nullopt;
        }
        return std::pair{info.st_ino, std::int64_t{info.st_ctim.tv_sec} * 1'000'000'000 + info.st_ctim.tv_nsec};
    }
    std::size_t playedFrames() const { return machine_.played().size(); }

    Scratch scratch_;
    Machine machine_{scratch_.path()};
    std::unique_ptr<ChildProcess> engine_;
};

TEST_F(EngineProgram, DrivenByAControlClientItRoutesProcessesBypassesAndRestoresTheDefaults) {
    ASSERT_NO_FATAL_FAILURE(startRunningEngine());
    EXPECT_EQ(fs::status(machine_.data).permissions() & fs::perms::all, fs::perms::owner_all)
        << "the missing application-support folder is created, private";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(machine_.currentDefaults(), physicalDefaults) << "untouched before a client connects";
    EXPECT_EQ(playedFrames(), 0U) << "no route plays before a client connects";

    EventLog log;
    auto client = std::make_unique<EngineControlClient>();
    client->subscribe([&](const EngineEventEnvelope& envelope) { log.add(envelope); });
    const auto status = send(*client, EngineCommand::status());
    // The reply is the output state; before it came both states, the monitoring and the permissions.
    EXPECT_EQ(stateOf(status), "bypassed");
    // The inventory comes from a queue of its own (the session's start refreshes it too): its devices,
    // components and counters may come before the reply or after. The session's start may also have sent
    // both states after the subscription, from the coordinators' own queues, so those can fall among the
    // status's events: the last permissions must follow a monitoring that follows two states.
    Strings before;
    for (const auto& entry : log.entries()) {
        const auto name = eventName(entry.event);
        if (name == "state" || name == "monitoring" || name == "permissions") {
            before.push_back(name);
        }
    }
    const auto permissions = std::find(before.rbegin(), before.rend(), "permissions");
    ASSERT_NE(permissions, before.rend()) << "permissions before the reply";
    const auto monitoring = std::find(permissions, before.rend(), "monitoring");
    ASSERT_NE(monitoring, before.rend()) << "monitoring before the permissions";
    EXPECT_GE(std::count(monitoring, before.rend(), "state"), 2) << "both states before the monitoring";
    EXPECT_TRUE(waitFor([&] { return log.has("devices", 2) && log.has("components", 2) && log.has("counters", 2); }));

    // Activating the output with the equaliser: the virtual device becomes the default and the
    // application's tone reaches the speakers processed by the chain.
    const auto active = send(*client, EngineCommand::activate(transaction(AudioDirection::output, "Speakers", true)));
    EXPECT_EQ(stateOf(active), "active");
    EXPECT_TRUE(waitFor([&] { return machine_.currentDefaults() == Strings{virtualUID, virtualUID, "Microphone"}; }));
    ASSERT_TRUE(waitFor([&] { return playedFrames() > 48000; })) << "a second of sound on the speakers";
    const auto played = machine_.played();
    const auto heard = fitTone({played.end() - 4800, played.end()});
    const auto expected = referenceAmplitude();
    EXPECT_NEAR(heard.amplitude, expected, expected * 0.005) << "the tone through the equaliser, as worked out offline";
    EXPECT_GT(expected, static_cast<double>(Machine::toneAmplitude) * 1.9) << "the reference differs from the unprocessed tone";
    EXPECT_LT(heard.residual, expected * 0.01) << "nothing but the processed tone";

    // A second engine fails before it makes regions, and this one keeps its driver: sound keeps coming.
    {
        // On a machine of its own (its own WAV and defaults files), on this engine's service directory.
        const Machine elsewhere(scratch_.path() / "second");
        auto environment = elsewhere.environment();
        environment.back().second = machine_.sockets.string();
        RegionWatch regions;
        const auto second = std::make_unique<ChildProcess>(BRUME_ENGINE_EXECUTABLE, Strings{}, environment);
        ASSERT_TRUE(second->endsWithin(5000ms));
        EXPECT_TRUE(WIFEXITED(second->wait()) && WEXITSTATUS(second->wait()) == 1);
        EXPECT_EQ(second->errorText(), "BrumeEngine startup failed: serviceInUse(com.northfen.Brume.engine)\n");
        EXPECT_TRUE(regions.settle().first.empty()) << "the second engine left region files behind";
    }
    const auto framesAfterSecond = playedFrames();
    ASSERT_TRUE(waitFor([&] { return playedFrames() > framesAfterSecond + 9600; }));
    const auto stillPlayed = machine_.played();
    EXPECT_NEAR(fitTone({stillPlayed.end() - 4800, stillPlayed.end()}).amplitude, expected, expected * 0.005)
        << "the application is still heard through this engine";

    // Bypass hands the default back to the speakers; a stale expected device is refused with the retry text.
    EXPECT_EQ(stateOf(send(*client, EngineCommand::setBypassed(AudioDirection::output, true, "Speakers"))), "bypassed");
    EXPECT_TRUE(waitFor([&] { return machine_.currentDefaults() == physicalDefaults; }));
    try {
        send(*client, EngineCommand::setBypassed(AudioDirection::output, false, "Elsewhere"));
        ADD_FAILURE() << "a stale expected device was accepted";
    } catch (const EngineControlError& error) {
        EXPECT_EQ(error.domain(), "BrumeEngine");
        EXPECT_EQ(error.code(), 1);
        EXPECT_EQ(error.description(), "The active route changed (expected Elsewhere, found Speakers); try again.");
    }

    // Meters: an active input route for the spectrum, a lease renewed every 2 s, then left to run out.
    EXPECT_EQ(stateOf(send(*client, EngineCommand::activate(transaction(AudioDirection::input, "Microphone", false)))),
              "active");
    const EngineCommand::MeterFeeds feeds{brume::MeterFeed::routeLevels, brume::MeterFeed::inputSpectrum,
                                          brume::MeterFeed::clients};
    send(*client, EngineCommand::setMeters(feeds));
    std::this_thread::sleep_for(2s);
    send(*client, EngineCommand::setMeters(feeds));
    const auto lastRenewal = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(4500ms);
    // Levels are sent only when what is shown changes, the spectrum on nearly every tick: the renewal shows
    // in events well past the first lease's end, and none comes once the second has run out.
    std::optional<std::chrono::steady_clock::time_point> lastMeter;
    std::set<std::string> seen;
    std::vector<std::string> clients;
    for (const auto& entry : log.entries()) {
        const auto name = eventName(entry.event);
        if (name == "routeLevel" || name == "routeSpectrum" || name == "clients") {
            seen.insert(name);
            lastMeter = entry.at;
        }
        if (const auto* payload = entry.event.clientsPayload(); payload && payload->direction == AudioDirection::output) {
            clients = payload->names;
        }
    }
    EXPECT_EQ(seen, (std::set<std::string>{"routeLevel", "routeSpectrum", "clients"}));
    EXPECT_EQ(clients, (Strings{"Tone Player"}));
    ASSERT_TRUE(lastMeter.has_value());
    const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(*lastMeter - lastRenewal);
    EXPECT_GT(quiet.count(), 1200) << "the renewal kept the meters running past the first lease";
    EXPECT_LT(quiet.count(), 3800) << "and they stopped about 3 s after the last renewal";

    EXPECT_EQ(stateOf(send(*client, EngineCommand::stop(AudioDirection::input))), "bypassed");

    // A killed client counts as gone once: with this client still there the sessions stay on.
    EXPECT_EQ(stateOf(send(*client, EngineCommand::setBypassed(AudioDirection::output, false, "Speakers"))), "active");
    EXPECT_TRUE(waitFor([&] { return machine_.currentDefaults()[0] == virtualUID; }));
    {
        ChildProcess tool(BRUME_CTL, {"subscribe"}, machine_.environment());
        ASSERT_TRUE(waitFor([&] { return log.size() > 0; }));
        std::this_thread::sleep_for(300ms);
        tool.kill(SIGKILL);
        tool.wait();
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(machine_.currentDefaults()[0], virtualUID) << "the killed client's departure ended no session";
    const auto framesNow = playedFrames();
    EXPECT_TRUE(waitFor([&] { return playedFrames() > framesNow + 4800; })) << "the output route still plays";

    // The last client leaving restores the physical defaults.
    client.reset();
    EXPECT_TRUE(waitFor([&] { return machine_.currentDefaults() == physicalDefaults; }));
}

TEST_F(EngineProgram, AKilledOnlyClientEndsTheSessionsAndAKilledEngineIsReplacedOnItsSocket) {
    // No application plays here: nothing contends with the engine's hand-over of the regions to the driver.
    machine_ = Machine(scratch_.path(), BRUME_ENGINE_PLUGINS_DIR, false);
    ASSERT_NO_FATAL_FAILURE(startRunningEngine());
    {
        EngineControlClient client;
        EXPECT_EQ(stateOf(send(client, EngineCommand::activate(transaction(AudioDirection::output, "Speakers", false)))),
                  "active");
        // The tool connects as a second client and stays subscribed until it is killed.
        ChildProcess tool(BRUME_CTL, {"subscribe"}, machine_.environment());
        std::this_thread::sleep_for(300ms);
        client.close();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(machine_.currentDefaults()[0], virtualUID) << "the tool still holds the session";
        tool.kill(SIGKILL);
        tool.wait();
    }
    EXPECT_TRUE(waitFor([&] { return machine_.currentDefaults() == physicalDefaults; }));

    engine_->kill(SIGKILL);
    engine_->wait();
    ASSERT_NO_FATAL_FAILURE(startRunningEngine());
    EngineControlClient client;
    EXPECT_EQ(stateOf(send(client, EngineCommand::status())), "bypassed") << "the restarted engine took the socket over";
}

TEST_F(EngineProgram, EachStartupFailureEndsWithItsOneLineAndStatusOne) {
    struct Case {
        const char* what;
        std::function<void(Machine&)> arrange;
        std::string line;
        bool prefix;  // the line starts so and goes on to the platform's own text
        bool madeRegions;
    };
    const std::vector<Case> cases{
        {"no driver bundle", [](Machine&) {}, "BrumeEngine startup failed: driverRejectedPair\n", false, false},
        {"no application support folder",
         [](Machine& machine) {
             fs::create_directories(machine.data.parent_path());
             std::ofstream(machine.data) << "a file where the folder goes";
             machine.data /= "share";
         },
         "BrumeEngine startup failed: Error Domain=NSCocoaErrorDomain Code=512 \"", true, false},
        {"a machine that cannot be set up",
         [](Machine& machine) { std::ofstream(machine.configuration) << R"({"devices": [{"uid": ""}]})"; },
         "Platform simulation failed: devices[0]: the device cannot be added", true, false},
        {"the listener cannot be made after the regions",
         [](Machine& machine) { std::ofstream(machine.socket()) << "not a socket"; },
         "BrumeEngine startup failed: unsafeDirectory(", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        const bool noDriver = std::string(c.what) == "no driver bundle";
        fs::create_directories(scratch.path() / "empty");
        Machine machine(scratch.path(), noDriver ? (scratch.path() / "empty").string() : BRUME_ENGINE_PLUGINS_DIR,
                        false);
        c.arrange(machine);
        RegionWatch regions;
        auto process = startEngine(machine);
        ASSERT_TRUE(process->endsWithin(10000ms));
        const auto status = process->wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
        const auto text = process->errorText();
        if (c.prefix) {
            EXPECT_EQ(text.substr(0, c.line.size()), c.line) << text;
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
            EXPECT_EQ(text.back(), '\n');
        } else {
            EXPECT_EQ(text, c.line);
        }
        const auto [left, removed] = regions.settle();
        EXPECT_TRUE(left.empty()) << "a failed start-up leaves no region file: " << *left.begin();
        if (c.madeRegions) {
            EXPECT_GE(removed, 2U) << "both regions were made, then unlinked";
        }
    }
}

}  // namespace
}  // namespace enginetest
