// The peer check and the test controls that reach into it.
#include "PeerCheck.hpp"

#include <XPC/TestControls.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <variant>

// Linux 6.5 hands out the peer's pidfd with the socket; older headers do not name it.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace platform::xpc {
namespace {

// Decides whether the process at the other end of an accepted socket may talk to this one.
// checkPeer narrows the question step by step, from the socket's credentials to a pidfd, from
// there to the open executable and finally to its code identity, and the first failing step ends
// it with a reason. The order matters: the liveness test has to follow the opening of the
// executable. Three optional test callbacks, kept in one mutex-guarded set of controls, can alter
// the credentials, watch the steps and receive refusals. They are copied under the mutex and
// called outside it.
struct Controls {
    std::mutex mutex;
    std::function<void(test::PeerCredentials&)> credentials;
    std::function<void(test::PeerCheckStep, pid_t)> observer;
    std::function<void(const test::PeerRefusal&)> refusals;
};

// Allocated once and never destroyed, so a listener thread still running during process exit finds
// a valid mutex.
Controls& controls() {
    static auto* value = new Controls;
    return *value;
}

// Takes a reference so that the read itself happens under the mutex. The caller then invokes its
// copy without the lock, and a callback may replace or reset the controls without deadlocking.
template <class F>
F copyOf(const F& function) {
    std::lock_guard lock(controls().mutex);
    return function;
}

// Closes its descriptor on every way out of checkPeer. A negative value means there is nothing to
// close, so the result of a failed open can be wrapped first and tested afterwards.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// The pid a pidfd refers to, from its fdinfo: -1 once the process is gone.
std::optional<pid_t> pidOfPidfd(int pidfd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
    std::string line;
    while (std::getline(info, line)) {
        if (line.rfind("Pid:", 0) == 0) {
            try {
                // stol skips the blank after the colon: a line "Pid:", a tab and "4242" gives
                // 4242, and "-1" comes back as -1 for the caller to judge. A missing line or
                // unreadable number gives nullopt.
                return static_cast<pid_t>(std::stol(line.substr(4)));
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

void observe(test::PeerCheckStep step, pid_t pid) {
    if (auto observer = copyOf(controls().observer)) {
        observer(step, pid);
    }
}

}  // namespace

namespace test {

void setCredentialsOverride(std::function<void(PeerCredentials&)> override) {
    std::lock_guard lock(controls().mutex);
    controls().credentials = std::move(override);
}

void setPeerCheckObserver(std::function<void(PeerCheckStep, pid_t)> observer) {
    std::lock_guard lock(controls().mutex);
    controls().observer = std::move(observer);
}

void setPeerRefusalObserver(std::function<void(const PeerRefusal&)> observer) {
    std::lock_guard lock(controls().mutex);
    controls().refusals = std::move(observer);
}

void resetPeerCheckControls() {
    std::lock_guard lock(controls().mutex);
    controls().credentials = nullptr;
    controls().observer = nullptr;
    controls().refusals = nullptr;
}

}  // namespace test

namespace detail {

// Every refusal goes through the lambda below, which fills in the reason. The pid is stored as
// soon as it is known, so later refusals carry it to closeRefusedPeer.
PeerVerdict checkPeer(int socket, const CodeRequirement& requirement) {
    PeerVerdict verdict;
    const auto refuse = [&verdict](std::string reason) {
        verdict.accepted = false;
        verdict.reason = std::move(reason);
        return verdict;
    };

    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return refuse(std::string("its credentials cannot be read: ") + std::strerror(errno));
    }
    test::PeerCredentials peer{credentials.pid, credentials.uid, credentials.gid};
    // Applied before the first decision, so all the checks below work with the altered values.
    if (auto override = copyOf(controls().credentials)) {
        override(peer);
    }
    verdict.pid = peer.pid;
    const std::string process = "process " + std::to_string(peer.pid);
    // Zero or a negative number names no process, so neither pidfd_open nor the /proc path could
    // be used with it.
    if (peer.pid <= 0) {
        return refuse("it has no process");
    }
    if (peer.uid != ::geteuid()) {
        return refuse(process + " runs as uid " + std::to_string(peer.uid) + ", not as uid " +
                      std::to_string(::geteuid()));
    }
    observe(test::PeerCheckStep::credentialsRead, peer.pid);

    int pidfd = -1;
    socklen_t pidfdLength = sizeof pidfd;
    bool fromSocket = ::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &pidfdLength) == 0;
    if (!fromSocket) {
        // These two errors are taken to mean that the kernel does not offer the option, and the
        // pidfd is then opened by number. Any other error counts as a vanished process.
        if (errno != ENOPROTOOPT && errno != EINVAL) {
            return refuse(process + " is gone");
        }
        pidfd = static_cast<int>(::syscall(SYS_pidfd_open, peer.pid, 0));
        if (pidfd < 0) {
            return refuse(process + " is gone");
        }
    }
    // Owns the pidfd until the function returns; the raw value is used again for the poll below.
    const FileDescriptor pinned(pidfd);
    if (fromSocket) {
        const auto pinnedPid = pidOfPidfd(pidfd);
        if (!pinnedPid || *pinnedPid <= 0) {
            return refuse(process + " is gone");
        }
        // The pidfd comes from the socket and the pid from the credentials, so they must agree.
        // Credentials naming 4242 with a pidfd for 4300 are refused here, before /proc/4242 is
        // consulted.
        if (*pinnedPid != peer.pid) {
            return refuse(process + " is not the process that holds the socket");
        }
    }
    observe(test::PeerCheckStep::processPinned, peer.pid);

    const std::string exePath = "/proc/" + std::to_string(peer.pid) + "/exe";
    // Opening this link yields the file the process is running, whatever now lies at its old path.
    // The same descriptor serves fstat and the identity reader, so both look at one file.
    const FileDescriptor executable(::open(exePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (executable.get() < 0) {
        return refuse("the executable of " + process + " cannot be opened: " + std::strerror(errno));
    }
    struct stat status {};
    if (::fstat(executable.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return refuse("the executable of " + process + " is not a regular file");
    }
    char target[4096];
    // readlink adds no terminator, so the length it returns bounds the view. On failure the view
    // is empty and the link count alone decides.
    const ssize_t targetLength = ::readlink(exePath.c_str(), target, sizeof target - 1);
    const std::string_view targetText(target, targetLength > 0 ? static_cast<std::size_t>(targetLength) : 0);
    constexpr std::string_view deletedSuffix = " (deleted)";
    // The link count reaches 0 when the last name is gone; the suffix also catches a running file
    // whose own path was removed while another hard link remains. A file really named with that
    // ending is refused too.
    if (status.st_nlink == 0 || (targetText.size() >= deletedSuffix.size() &&
                                 targetText.substr(targetText.size() - deletedSuffix.size()) == deletedSuffix)) {
        return refuse("the executable of " + process + " has been deleted");
    }
    observe(test::PeerCheckStep::executableOpened, peer.pid);

    // Still alive: the pid named this process all along, so the executable opened is its own.
    pollfd exited{pidfd, POLLIN, 0};
    // A pidfd becomes readable when its process exits, and the zero timeout makes this a plain
    // query. An error from poll is nonzero as well and also refuses.
    if (::poll(&exited, 1, 0) != 0) {
        return refuse(process + " exited during the check");
    }

    auto identity = readCodeIdentity(executable.get());
    if (const auto* problem = std::get_if<std::string>(&identity)) {
        return refuse("the executable of " + process + " is refused: " + *problem);
    }
    const auto& found = std::get<CodeIdentity>(identity);
    if (!requirement.isSatisfiedBy(found)) {
        return refuse("the code identity \"" + found.identifier + "\" of team \"" + found.teamIdentifier + "\" of " +
                      process + " does not satisfy the requirement");
    }
    verdict.accepted = true;
    return verdict;
}

void closeRefusedPeer(int socket, const PeerVerdict& verdict) {
    if (auto refusals = copyOf(controls().refusals)) {
        // The bytes are counted before the close and without reading them, and only when an
        // observer is set. A failed query reports 0.
        int unread = 0;
        if (::ioctl(socket, FIONREAD, &unread) != 0) {
            unread = 0;
        }
        refusals(test::PeerRefusal{verdict.pid, verdict.reason, static_cast<std::size_t>(unread)});
    }
    ::close(socket);
}

}  // namespace detail
}  // namespace platform::xpc
