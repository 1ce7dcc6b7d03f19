// Test support for the session-bus stand-in and the programs that load it: child processes on pipes, a
// private session bus (a dbus-daemon of the test's own, with its own configuration), and the scripted test
// media player. Waits on pipes are bounded only to turn a hang into a failure; nothing here measures time.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform::mediaremote::test {

// Far longer than anything here takes; reached only when something hangs.
inline constexpr std::chrono::milliseconds hangGuard{20000};

// The whole file; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// One descriptor, closed on destruction; always close-on-exec and numbered above the standard ones, so a
// child gets only what it is handed explicitly.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 10)) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Descriptor() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Descriptor read;
    Descriptor write;
    static Pipe make() {
        int fds[2];
        if (::pipe(fds) != 0) {
            std::perror("pipe");
            std::abort();
        }
        return Pipe{Descriptor{fds[0]}, Descriptor{fds[1]}};
    }
};

// Lines from a descriptor, with what has arrived but not yet ended a line kept for the next call.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    // The next line without its newline; none at the end of input or when nothing comes before `limit`.
    std::optional<std::string> next(std::chrono::milliseconds limit = hangGuard) {
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                auto line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            if (!fill(limit)) {
                return std::nullopt;
            }
        }
    }
    // Everything up to the end of input (the writer gone), within the hang guard.
    std::string rest() {
        while (fill(hangGuard)) {
        }
        return std::exchange(buffer_, {});
    }
    // True when bytes are waiting now, read or unread.
    bool pending() {
        return !buffer_.empty() || fill(std::chrono::milliseconds{0});
    }

private:
    bool fill(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, static_cast<int>(limit.count()));
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) {
            return false;
        }
        char chunk[4096];
        const auto got = ::read(fd_, chunk, sizeof chunk);
        if (got <= 0) {
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }

    int fd_;
    std::string buffer_;
};

inline bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

// A child process; killed and reaped on destruction when still running.
class Child {
public:
    // Runs `argv` (the first element a path, or a name looked up in PATH) with each pair's second descriptor
    // as the child's first; the child's other descriptors are the test's 0 to 2 where not given.
    static std::optional<Child> spawn(const std::vector<std::string>& argv, const std::vector<std::pair<int, int>>& fds) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (const auto& [childFd, parentFd] : fds) {
            posix_spawn_file_actions_adddup2(&actions, parentFd, childFd);
        }
        std::vector<char*> args;
        for (const auto& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        pid_t pid = -1;
        const int failed = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) {
            return std::nullopt;
        }
        Child child;
        child.pid_ = pid;
        return child;
    }

    Child() = default;
    Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    Child& operator=(Child&& other) noexcept {
        if (this != &other) {
            kill();
            pid_ = std::exchange(other.pid_, -1);
        }
        return *this;
    }
    ~Child() { kill(); }

    // The exit status, or 128 plus the signal that ended it; none while it still runs after the hang guard
    // (it is then killed).
    std::optional<int> wait() {
        if (pid_ < 0) {
            return std::nullopt;
        }
        // A process descriptor becomes readable when the process ends.
        const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        if (exited >= 0) {
            pollfd p{exited, POLLIN, 0};
            int ready;
            do {
                ready = ::poll(&p, 1, static_cast<int>(hangGuard.count()));
            } while (ready < 0 && errno == EINTR);
            ::close(exited);
            if (ready == 0) {
                kill();
                return std::nullopt;
            }
        }
        int status = 0;
        pid_t done;
        do {
            done = ::waitpid(pid_, &status, 0);
        } while (done < 0 && errno == EINTR);
        pid_ = -1;
        if (done < 0) {
            return std::nullopt;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// A dbus-daemon of the test's own, as a session bus. Sets DBUS_SESSION_BUS_ADDRESS for this process and the
// children it starts afterwards.
class PrivateSessionBus {
public:
    // None, with the reason in `why`, when no daemon could start here.
    static std::optional<PrivateSessionBus> start(const std::filesystem::path& folder, std::string& why) {
        std::filesystem::create_directories(folder);
        const auto config = folder / "session.conf";
        std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
        auto address = Pipe::make();
        auto null = Descriptor{::open("/dev/null", O_RDWR)};
        // What the daemon says goes to a log beside its configuration, and into `why` when it fails.
        const auto log = folder / "daemon.log";
        auto logFile = Descriptor{::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
        auto daemon = Child::spawn({"dbus-daemon", "--nofork", "--config-file=" + config.string(), "--print-address=3"},
                                   {{0, null.get()}, {1, logFile.get()}, {2, logFile.get()}, {3, address.write.get()}});
        if (!daemon) {
            why = "dbus-daemon could not be run (not installed?)";
            return std::nullopt;
        }
        address.write.reset();
        LineReader reader(address.read.get());
        const auto line = reader.next();
        if (!line || line->empty()) {
            daemon->wait();
            why = "dbus-daemon printed no bus address: " + readFile(log);
            return std::nullopt;
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", line->c_str(), 1);
        PrivateSessionBus bus;
        bus.daemon_ = std::move(*daemon);
        bus.address_ = *line;
        return bus;
    }

    const std::string& address() const { return address_; }

private:
    Child daemon_;
    std::string address_;
};

// The test media player (one MPRIS player on the session bus), driven over its standard input; every
// command is answered once done. See TestMediaPlayer.cpp for the commands.
class TestPlayer {
public:
    // `name` completes the bus name "org.mpris.MediaPlayer2.<name>". None when it does not come up.
    static std::optional<TestPlayer> start(const std::string& name) {
        auto input = Pipe::make();
        auto output = Pipe::make();
        auto child = Child::spawn({TEST_MEDIA_PLAYER_PATH, name}, {{0, input.read.get()}, {1, output.write.get()}});
        if (!child) {
            return std::nullopt;
        }
        TestPlayer player;
        player.child_ = std::move(*child);
        player.input_ = std::move(input.write);
        player.output_ = std::move(output.read);
        player.reader_.emplace(player.output_.get());
        if (player.reader_->next() != "ready") {
            return std::nullopt;
        }
        return player;
    }

    TestPlayer() = default;
    TestPlayer(TestPlayer&&) = default;
    TestPlayer& operator=(TestPlayer&&) = default;
    ~TestPlayer() {
        if (input_.get() >= 0) {
            quit();
        }
    }

    // True once the player has done it.
    bool send(const std::string& command) {
        return writeAll(input_.get(), command + "\n") && reader_->next() == "ok";
    }
    // Gives up the bus name (gone from the bus once this returns) and ends the player.
    void quit() {
        send("quit");
        input_.reset();
        child_.wait();
    }

private:
    Child child_;
    Descriptor input_;
    Descriptor output_;
    std::optional<LineReader> reader_;
};

// A fresh folder for one test under the build's test folder.
inline std::filesystem::path testFolder(const std::string& name) {
    const char* base = std::getenv("BRUME_TEST_TMPDIR");
    auto folder = std::filesystem::path{base != nullptr ? base : "/tmp"} / (name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

inline void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace platform::mediaremote::test
