// brume-ctl as a process against the engine's endpoint (over a fake service): each of the eight commands
// built from its words and its reply printed as a JSON line, failures printed as error lines, wrong
// command lines refused before anything is sent, events printed as they come, and the engine admitting
// the tool while refusing the same program without the control application's identity.
#include "EndpointTestSupport.hpp"

#include <BrumeCore/BrumeSigningIdentity.hpp>
#include <BrumeCore/JsonReader.hpp>
#include <BrumeCore/RouteTransaction.hpp>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

// Starts the built tool as a child process for each check and compares its exit status, standard
// output and standard error with what the fake service was told to answer. ToolProcess spawns the
// child and gathers its output; brumeCtl() wraps that for runs that need nothing done while the
// tool is running. Within a test the Endpoint lives across several runs, so its recorded commands,
// calls and client changes add up, and the checks use the last entry or a difference from a count
// taken earlier.
extern char** environ;

namespace brume::test {
namespace {

// status stays -1 unless the process was reaped after exiting by itself, so an end by signal
// cannot pass for exit code 0, 1 or 2.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `executable` with `arguments` in the current service directory and collects what it writes.
class ToolProcess {
public:
    // Standard input reads `input` (a file), or nothing.
    ToolProcess(const std::string& executable, const std::vector<std::string>& arguments,
                const std::string& input = "/dev/null") {
        // O_CLOEXEC closes the child's copies of all four pipe ends at exec, while the dup2
        // actions below leave it the write ends as descriptors 1 and 2. Those are then the child's
        // only hold on the pipes, so its exit ends both streams.
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
        // posix_spawn wants writable char pointers, so the words are copied. The vector must be
        // complete before pointers are taken from it, as growing it could move the strings; the
        // environment below follows the same order.
        std::vector<std::string> words{executable};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        // The current service directory goes in first and an inherited entry for the same variable
        // is left out, so the child sees one value. The comparison includes the "=", so a variable
        // whose name merely starts the same way is kept.
        std::vector<std::string> environment{std::string(xpc::serviceDirectoryVariable) + "=" +
                                             xpc::serviceDirectory().string()};
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::string_view(*entry).rfind(std::string(xpc::serviceDirectoryVariable) + "=", 0) != 0) {
                environment.emplace_back(*entry);
            }
        }
        std::vector<char*> envp;
        for (auto& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        if (::posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
            ADD_FAILURE() << "cannot start " << executable;
            pid_ = -1;
        }
        // The parent must give up its own write ends as well, or the reads in finish() would never
        // reach the end of the streams.
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    // Matters when a test stops before calling finish(): the child is killed first, so that its
    // pipes close and finish() can reap it. After a normal finish() pid_ is -1 and only the
    // descriptors are left to close.
    ~ToolProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            finish();
        }
        ::close(out_);
        ::close(err_);
    }

    pid_t pid() const noexcept { return pid_; }

    // Reads both outputs to their end, then reaps the process.
    ToolRun finish() {
        ToolRun run;
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        int open = 2;
        // Both pipes are watched together, because reading one to its end first could leave the
        // child blocked on the other once that one is full. The 20000 milliseconds bound each wait
        // for activity, not the whole run; a wait that runs out leaves open above 0, which fails
        // the check after the loop.
        while (open > 0 && ::poll(fds, 2, 20000) > 0) {
            for (int i = 0; i < 2; ++i) {
                // A finished stream has its fd set to -1, which poll ignores. Any event at all
                // leads to a read, since a closed pipe may be reported as a hang-up without
                // POLLIN, and the read then returns 0.
                if (fds[i].fd < 0 || fds[i].revents == 0) {
                    continue;
                }
                char buffer[4096];
                const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
                if (got <= 0) {
                    fds[i].fd = -1;
                    --open;
                } else {
                    (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(got));
                }
            }
        }
        EXPECT_EQ(open, 0) << "the tool did not finish";
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) {
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        // Once reaped, the number may be given to another process, so the destructor must not send
        // a signal to it.
        pid_ = -1;
        return run;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
};

ToolRun brumeCtl(const std::vector<std::string>& arguments, const std::string& executable = BRUME_CTL,
                 const std::string& input = "/dev/null") {
    return ToolProcess(executable, arguments, input).finish();
}

// One text serves as the file handed to the tool and as the source of the expected command, so the
// two sides of the comparison cannot drift apart.
const std::string transactionJson =
    R"({"configuration":{"direction":"output","device":{"uid":"dac-1","name":"DAC","manufacturer":"Maker"},)"
    R"("bypassed":false,"nodes":[]},"capabilities":{"format":{"sampleRate":48000.0,"channels":2,)"
    R"("interleaved":false,"sampleRepresentation":{"float32":{}}},"maximumChannels":2,"deviceUID":"dac-1",)"
    R"("direction":"output","supportedComponents":[]}})";

class BrumeCtlToolTest : public ::testing::Test {
protected:
    // The observer appends under mutex_ and refusals() returns a copy under the same lock, so a
    // test can look at the list while the endpoint is still checking peers.
    void SetUp() override {
        xpc::test::setPeerRefusalObserver([this](const xpc::test::PeerRefusal& refusal) {
            std::lock_guard lock(mutex_);
            refusals_.push_back(refusal.reason);
        });
    }
    // The observer holds a pointer to this fixture, so it must not stay in use beyond the test.
    void TearDown() override { xpc::test::resetPeerCheckControls(); }

    std::vector<std::string> refusals() {
        std::lock_guard lock(mutex_);
        return refusals_;
    }

    // A member of the fixture, so it outlives the Endpoint that a test body creates.
    ServiceFolder folder;

private:
    std::mutex mutex_;
    std::vector<std::string> refusals_;
};

// The fake service answers each command with the same state, so the printed line shows only that a
// reply came back. What tells the cases apart is the last command the service recorded.
TEST_F(BrumeCtlToolTest, SendsEachCommandAndPrintsItsReply) {
    Endpoint endpoint;
    const std::string transactionFile = (folder.path() / "transaction.json").string();
    std::ofstream(transactionFile) << transactionJson;
    const UUID node = *UUID::make("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    struct Case {
        std::vector<std::string> arguments;
        EngineCommand expected;
    };
    const std::vector<Case> cases = {
        {{"status"}, EngineCommand::status()},
        {{"activate", transactionFile}, EngineCommand::activate(decodeJson<RouteTransaction>(transactionJson))},
        {{"setBypassed", "input", "true", "BuiltInMicrophoneDevice"},
         EngineCommand::setBypassed(AudioDirection::input, true, "BuiltInMicrophoneDevice")},
        {{"openAudioUnitEditor", "output", node.uuidString(), "dac-1"},
         EngineCommand::openAudioUnitEditor(AudioDirection::output, node, "dac-1")},
        {{"stop", "output"}, EngineCommand::stop(AudioDirection::output)},
        {{"setMonitoring", "on"}, EngineCommand::setMonitoring(InputMonitoring::on)},
        {{"setMeters", "clients", "routeLevels"}, EngineCommand::setMeters({MeterFeed::clients, MeterFeed::routeLevels})},
        {{"--timeout", "2.5", "requestPermission", "audioCapture"},
         EngineCommand::requestPermission(EnginePermission::audioCapture)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        const ToolRun run = brumeCtl(c.arguments);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, inputState().toJsonBytes() + "\n");
        const auto commands = endpoint.service->commands();
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(commands.back().command(), c.expected);
    }
    // The transaction may come on standard input as well.
    const ToolRun piped = brumeCtl({"activate", "-"}, BRUME_CTL, transactionFile);
    EXPECT_EQ(piped.status, 0) << piped.err;
    // Index 1 is the activate case above, so the order of the list matters here. The total of
    // eight cases plus this run, nine, shows that no run sent its command twice.
    EXPECT_EQ(endpoint.service->commands().back().command(), cases[1].expected);
    EXPECT_EQ(endpoint.service->commands().size(), cases.size() + 1);
}

// Separates two kinds of failure: an engine's refusal exits with 1 and is printed on standard
// output as JSON, while a wrong command line exits with 2, leaves standard output empty and puts
// the complaint and the usage text on standard error.
TEST_F(BrumeCtlToolTest, FailuresPrintErrorLinesAndWrongCommandLinesSendNothing) {
    Endpoint endpoint;
    endpoint.service->setResponder([](const EngineCommandEnvelope&) {
        return FakeEngineService::failure(EngineProtocolError::commandRejected("direction \"unavailable\""));
    });
    const ToolRun failed = brumeCtl({"stop", "output"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, R"({"error":{"domain":"BrumeEngine","code":1,"description":"direction \"unavailable\""}})" "\n");

    const std::string badJson = (folder.path() / "bad.json").string();
    // Well-formed JSON with its content missing, so the failure comes from decoding a route
    // transaction and not from JSON syntax.
    std::ofstream(badJson) << R"({"configuration":{}})";
    struct Case {
        std::vector<std::string> arguments;
        std::string complaint;
    };
    const std::vector<Case> cases = {
        {{}, "missing command"},
        {{"launch"}, "unknown command \"launch\""},
        {{"stop", "sideways"}, "\"sideways\" is not a direction"},
        {{"stop", "input", "now"}, "unexpected argument \"now\""},
        {{"setBypassed", "input", "yes", "uid"}, "\"yes\" is not true or false"},
        {{"openAudioUnitEditor", "input", "not-a-uuid", "uid"}, "\"not-a-uuid\" is not a UUID"},
        {{"setMonitoring"}, "missing on or off"},
        {{"setMeters", "everything"}, "\"everything\" is not a meter feed"},
        {{"requestPermission", "camera"}, "\"camera\" is not a permission"},
        {{"--timeout", "0", "status"}, "is not a timeout in seconds"},
        {{"--timeout", "nan", "status"}, "is not a timeout in seconds"},
        {{"subscribe", "--count", "-1"}, "is not a positive count"},
        {{"activate", (folder.path() / "missing.json").string()}, "cannot open"},
        {{"activate", badJson}, "cannot be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.complaint);
        const ToolRun run = brumeCtl(c.arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(run.out.empty()) << run.out;
        EXPECT_NE(run.err.find(c.complaint), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("usage: brume-ctl"), std::string::npos);
    }
    // The one call is the "stop output" at the start; none of the fourteen wrong command lines
    // added to it.
    EXPECT_EQ(endpoint.service->sendCalls(), 1u);
    const ToolRun help = brumeCtl({"help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: brume-ctl", 0), 0u);
}

TEST_F(BrumeCtlToolTest, SubscribePrintsEventsAsJsonLines) {
    Endpoint endpoint;
    // Uses ToolProcess directly, because the events have to be sent while the tool is running.
    // With a count of 2 the tool ends by itself after the second event, which lets finish() reach
    // the end of its output.
    ToolProcess subscriber(BRUME_CTL, {"subscribe", "--count", "2"});
    // The subscription is made by another process at its own pace, so the test waits until the
    // service holds its sink before it emits anything.
    ASSERT_TRUE(endpoint.service->waitUntil([&] { return endpoint.service->sinkCount() == 1; }));
    const EngineEventEnvelope first(EngineEventEnvelope::currentVersion, EngineEvent::monitoring(InputMonitoring::on));
    const EngineEventEnvelope second(EngineEventEnvelope::currentVersion, EngineEvent::error("Input monitoring stopped: x"));
    endpoint.service->emit(first);
    endpoint.service->emit(second);
    const ToolRun run = subscriber.finish();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, first.toJsonBytes() + "\n" + second.toJsonBytes() + "\n");
}

TEST_F(BrumeCtlToolTest, TheEngineAdmitsTheToolAndRefusesOtherPrograms) {
    const std::string disconnected =
        R"({"error":{"domain":"BrumeEngine.EngineProtocolError","code":5,"description":"The audio engine is disconnected."}})" "\n";
    // No engine at all: the platform's reason goes to standard error.
    const ToolRun alone = brumeCtl({"status"});
    EXPECT_EQ(alone.out, disconnected);
    EXPECT_NE(alone.err.find("no listener has published it"), std::string::npos) << alone.err;

    Endpoint endpoint;
    struct Case {
        const char* name;
        std::string executable;
        bool otherUser;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"the control tool", BRUME_CTL, false, ""},
        {"the same program without an identity", BRUME_CTL_UNSIGNED, false, "no code identity"},
        {"the same program with the engine's identity", BRUME_CTL_ENGINE_IDENTITY, false,
         "\"" + std::string(BrumeSigningIdentity::engineBundleIdentifier) + "\""},
        {"the control tool run by another user", BRUME_CTL, true, "runs as uid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The service and the observer keep what earlier cases added, so each case is measured
        // against the counts just before its run.
        const std::size_t changes = endpoint.service->clientChanges().size();
        const std::size_t refused = refusals().size();
        // Set anew for each case, so the changed uid of the last case does not affect the others.
        // Adding 1 is enough to make the peer's user differ from the one reported.
        xpc::test::setCredentialsOverride([&c](xpc::test::PeerCredentials& credentials) {
            if (c.otherUser) {
                credentials.uid += 1;
            }
        });
        const ToolRun run = brumeCtl({"status"}, c.executable);
        if (c.refusal.empty()) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.out, inputState().toJsonBytes() + "\n");
            // An admitted run is expected to add two client changes. They are waited for, because
            // the service may notice the end of a connection only after the tool has exited.
            EXPECT_TRUE(endpoint.service->waitUntil([&] { return endpoint.service->clientChanges().size() == changes + 2; }));
            EXPECT_EQ(refusals().size(), refused);
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, disconnected);
            EXPECT_EQ(run.err.rfind("brume-ctl: ", 0), 0u) << run.err;
            const auto seen = refusals();
            // Exactly one new refusal must be there before back() is taken as this case's reason.
            ASSERT_EQ(seen.size(), refused + 1);
            EXPECT_NE(seen.back().find(c.refusal), std::string::npos) << seen.back();
            EXPECT_EQ(endpoint.service->clientChanges().size(), changes) << "a refused peer was counted";
        }
    }
    // Of the four cases only the first got a command through, and the run before the Endpoint had
    // no service to reach.
    EXPECT_EQ(endpoint.service->sendCalls(), 1u);
}

}  // namespace
}  // namespace brume::test
