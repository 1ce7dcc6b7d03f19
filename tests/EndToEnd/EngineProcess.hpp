// The engine program as the end-to-end tests run it: a child process on a private simulated machine (its
// own configuration, WAV file and defaults file), a private application-support folder and socket
// directory, with its standard error kept. Also the control tool as a child, and small readers for what
// the simulated machine leaves in files.
#pragma once

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Runs programs as child processes and reports what they did through polling, exit status,
// standard error and files. A Machine writes its JSON configuration and creates its socket folder
// when constructed, so it must exist before startEngine passes its paths to the child as
// environment variables. ChildProcess then owns the process and the read end of its error pipe
// until destruction. The machine's readers open their files afresh on each call and give an empty
// result when there is nothing usable, which lets waitFor retry them. Scratch owns the folder
// beneath it all, so it has to outlive the processes using it.
extern char** environ;

namespace enginetest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls `done` every 10 ms until it holds or `limit` passes.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
    // The condition is tried before the clock, so one that already holds succeeds even with a zero
    // limit. The limit is checked only between polls and does not interrupt a slow condition.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A folder of its own under the build's test folder, removed at the end.
class Scratch {
public:
    Scratch() {
        const char* base = std::getenv("BRUME_TEST_TMPDIR");
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string ending in them.
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/engine-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        // The error_code overload reports failure without throwing filesystem_error out of the
        // destructor.
        fs::remove_all(path_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const fs::path& path() const noexcept { return path_; }

private:
    fs::path path_;
};

// One child process with its standard error on a pipe.
class ChildProcess {
public:
    ChildProcess(const std::string& executable, const std::vector<std::string>& arguments,
                 const std::vector<std::pair<std::string, std::string>>& environment) {
        std::vector<std::string> variables;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text(*entry);
            bool replaced = false;
            for (const auto& [name, value] : environment) {
                // The "=" belongs to the match: overriding XDG_DATA_HOME drops "XDG_DATA_HOME=/x"
                // but keeps "XDG_DATA_HOME_OLD=/x". Inherited entries are dropped so that the
                // child does not see two values for one name.
                replaced = replaced || text.rfind(name + "=", 0) == 0;
            }
            if (!replaced) {
                variables.push_back(text);
            }
        }
        for (const auto& [name, value] : environment) {
            variables.push_back(name + "=" + value);
        }
        // Pointers are taken only once the strings are all in place, because a growing vector
        // would move them and leave the pointers dangling.
        std::vector<char*> envp;
        for (auto& variable : variables) {
            envp.push_back(variable.data());
        }
        envp.push_back(nullptr);
        std::vector<std::string> words{executable};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);

        int pipeEnds[2];
        // Close-on-exec keeps both pipe ends out of this child and later ones. The duplicate made
        // on standard error does not carry the flag, so that one stays open in the child.
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        const int failed = ::posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeEnds[1]);
        // posix_spawn returns its error number directly. A throwing constructor runs no
        // destructor, so the read end has to be closed here.
        if (failed != 0) {
            ::close(pipeEnds[0]);
            throw std::runtime_error("cannot start " + executable);
        }
        stderr_ = pipeEnds[0];
    }
    ~ChildProcess() {
        // A stored status means the child was already reaped and its pid may belong to another
        // process, so it is not signalled.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        ::close(stderr_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const noexcept { return pid_; }
    void kill(int signal = SIGKILL) const { ::kill(pid_, signal); }
    // The raw wait status once it has ended.
    int wait() {
        // A child can be reaped only once, so the status is kept and repeated calls return the
        // same value.
        if (!status_) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            status_ = status;
        }
        return *status_;
    }
    // Whether it ended within `limit`, without waiting longer.
    bool endsWithin(std::chrono::milliseconds limit) {
        return waitFor(
            [this] {
                int status = 0;
                // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has
                // ended. That call reaps it, so the status is stored for a later wait().
                if (status_ || ::waitpid(pid_, &status, WNOHANG) == pid_) {
                    if (!status_) {
                        status_ = status;
                    }
                    return true;
                }
                return false;
            },
            limit);
    }
    // Everything it wrote on standard error (after it ended).
    std::string errorText() const {
        // Reading stops at end of file, which needs every write end closed; the constructor closed
        // the parent's copy. The bytes are consumed, so a second call returns an empty string.
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(stderr_, buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }

private:
    pid_t pid_ = -1;
    int stderr_ = -1;
    std::optional<int> status_;
};

// A private machine for one engine: speakers recorded to a WAV file, a microphone with a tone, an
// application playing a tone into the virtual device, the defaults in a file.
struct Machine {
    // The tests' reference calculation uses these values too. The tone sits on the equaliser's 1
    // kHz band, where +6 dB is a factor of about 1.995, so 0.25 becomes about 0.499; moving the
    // frequency would break the check for a gain above 1.9.
    static constexpr double toneFrequency = 1000.0;
    static constexpr float toneAmplitude = 0.25F;

    explicit Machine(const fs::path& folder, const std::string& plugIns = BRUME_ENGINE_PLUGINS_DIR,
                     bool withApplication = true)
        : root(folder), configuration(folder / "machine.json"), wav(folder / "speakers.wav"),
          defaults(folder / "defaults.json"), data(folder / "data" / "share"), sockets(folder / "xpc") {
        fs::create_directories(folder);
        fs::create_directories(sockets);
        // Creation is subject to the umask; replacing the permissions gives exactly owner-only
        // access. The data folder is not created here, as a test expects the engine to do that.
        fs::permissions(sockets, fs::perms::owner_all, fs::perm_options::replace);
        nlohmann::json machine = {
            {"plugIns", plugIns},
            {"devices",
             {{{"uid", "Speakers"}, {"name", "Speakers"}, {"outputChannels", 2}, {"inputChannels", 0},
               {"wavFile", wav.string()}},
              {{"uid", "Microphone"}, {"name", "Microphone"}, {"outputChannels", 0}, {"inputChannels", 2},
               {"tone", {{"frequency", 440}, {"amplitude", 0.5}}}}}},
            {"defaults", {{"output", "Speakers"}, {"systemOutput", "Speakers"}, {"input", "Microphone"}}},
            {"applications",
             {{{"name", "Tone Player"}, {"bundleIdentifier", "org.example.TonePlayer"}, {"processIdentifier", 4242},
               {"plays", "com.northfen.Brume.driver"}, {"channels", 2},
               {"tone", {{"frequency", toneFrequency}, {"amplitude", toneAmplitude}}}}}},
            {"defaultsFile", defaults.string()}};
        if (!withApplication) {
            machine.erase("applications");
        }
        // The temporary stream closes at the end of this statement, so the file is complete before
        // an engine can be started.
        std::ofstream(configuration) << machine.dump(2);
    }

    std::vector<std::pair<std::string, std::string>> environment() const {
        // The socket directory must stay last: a test overwrites the final entry to put a second
        // engine on the first one's directory.
        return {{"PLATFORM_SIMULATION_CONFIGURATION", configuration.string()},
                {"XDG_DATA_HOME", data.string()},
                {"PLATFORM_XPC_SERVICE_DIR", sockets.string()}};
    }
    fs::path socket() const { return sockets / "com.northfen.Brume.engine.sock"; }

    // The system's default output, system-sound output and input device.
    std::vector<std::string> currentDefaults() const {
        std::ifstream file(defaults);
        if (!file) {
            return {};
        }
        // A file caught half written fails to parse and counts as not yet published, so a polling
        // caller simply tries again.
        try {
            const auto state = nlohmann::json::parse(file);
            return {state.at("output").get<std::string>(), state.at("systemOutput").get<std::string>(),
                    state.at("input").get<std::string>()};
        } catch (const nlohmann::json::exception&) {
            return {};
        }
    }

    // The left channel of what the speakers played.
    std::vector<float> played() const {
        // libsndfile expects the format field to be zero when opening a file for reading.
        SF_INFO info{};
        SNDFILE* file = sf_open(wav.c_str(), SFM_READ, &info);
        if (file == nullptr) {
            return {};
        }
        std::vector<float> interleaved(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
        const auto frames = sf_readf_float(file, interleaved.data(), info.frames);
        sf_close(file);
        std::vector<float> left;
        // The loop uses the count actually read, which may be below the header's. In a stereo
        // file, frame 3 has its left sample at index 6.
        for (sf_count_t i = 0; i < frames; ++i) {
            left.push_back(interleaved[static_cast<std::size_t>(i * info.channels)]);
        }
        return left;
    }

    fs::path root;
    fs::path configuration;
    fs::path wav;
    fs::path defaults;
    fs::path data;
    fs::path sockets;
};

inline std::unique_ptr<ChildProcess> startEngine(const Machine& machine) {
    // The environment is built at this moment, so paths changed on the machine beforehand reach
    // the child and later changes do not.
    return std::make_unique<ChildProcess>(BRUME_ENGINE_EXECUTABLE, std::vector<std::string>{}, machine.environment());
}

}  // namespace enginetest
