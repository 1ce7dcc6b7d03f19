// Listeners: claiming a service name under its lock file, the socket, the accepting thread with the peer
// check, and handing accepted connections to the delegate.
#include <XPC/Listener.hpp>

#include "CodeIdentity.hpp"
#include "ConnectionCore.hpp"
#include "PeerCheck.hpp"
#include "ServiceFiles.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

namespace platform::xpc {

// The lock of one service name, held by this process.
struct ServiceClaim::State {
    std::string name;
    // Held open for the life of the claim: the lock file and the socket are reached relative to
    // its descriptor, so a later change of the service directory setting does not move an existing
    // claim.
    std::shared_ptr<detail::ServiceDirectoryHandle> directory;
    int lockFd = -1;
    bool takenByListener = false;  // guarded by the registry's mutex

    // A flock lock belongs to the open file description, so closing the descriptor gives the name
    // back to other processes. The state must therefore live as long as anyone relies on the name.
    ~State() {
        if (lockFd >= 0) {
            ::close(lockFd);
        }
    }
};

namespace {

using ClaimKey = std::tuple<dev_t, ino_t, std::string>;

// This process's claims, so that a listener finds the claim made for its name. Never destroyed.
struct ClaimRegistry {
    std::mutex mutex;
    // Weak pointers, so that the registry alone does not keep a name locked. An entry whose state
    // has gone yields null from lock() and is replaced by claimFor.
    std::map<ClaimKey, std::weak_ptr<ServiceClaim::State>> claims;
};

ClaimRegistry& registry() {
    static auto* value = new ClaimRegistry;
    return *value;
}

// Device and inode stand for the directory, so two paths that lead to the same directory share one
// key, and the same name in two directories gives two independent claims.
ClaimKey keyOf(const ServiceClaim::State& state) {
    return {state.directory->device(), state.directory->inode(), state.name};
}

// Takes the lock file; the caller holds the registry's mutex.
std::shared_ptr<ServiceClaim::State> lockName(const std::string& name,
                                              std::shared_ptr<detail::ServiceDirectoryHandle> directory) {
    const std::string lockName = detail::lockFileName(name);
    const int fd = ::openat(directory->descriptor(), lockName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw ServiceError(ServiceError::Case::systemError, name, "opening its lock file", errno);
    }
    // The state takes the descriptor before the lock is tried, so the throws below close it
    // through the destructor.
    auto state = std::make_shared<ServiceClaim::State>();
    state->name = name;
    state->directory = std::move(directory);
    state->lockFd = fd;
    int result;
    do {
        // Non-blocking, so a name held elsewhere fails at once with serviceInUse. A second open of
        // the file in this same process would conflict too, which is why claimFor looks in the
        // registry before it comes here.
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        if (errno == EWOULDBLOCK) {
            throw ServiceError(ServiceError::Case::serviceInUse, name);
        }
        throw ServiceError(ServiceError::Case::systemError, name, "locking its lock file", errno);
    }
    return state;
}

// This process's live claim for the name in the current directory, or a new one.
std::shared_ptr<ServiceClaim::State> claimFor(const std::string& name, bool forListener) {
    detail::checkServiceName(name);
    auto directory = detail::ServiceDirectoryHandle::open(true);
    // Held from the lookup to the insertion; otherwise two threads could both miss the entry, and
    // the slower one would fail on the lock its own process had just taken.
    std::lock_guard lock(registry().mutex);
    const ClaimKey key{directory->device(), directory->inode(), name};
    std::shared_ptr<ServiceClaim::State> state;
    if (const auto found = registry().claims.find(key); found != registry().claims.end()) {
        state = found->second.lock();
    }
    if (state) {
        // A live claim can be shared in one case: a listener takes over a name that a ServiceClaim
        // reserved and no listener uses. A second acquire(), or a second listener for the name,
        // gets serviceInUse.
        if (!forListener || state->takenByListener) {
            throw ServiceError(ServiceError::Case::serviceInUse, name);
        }
    } else {
        state = lockName(name, std::move(directory));
        registry().claims[key] = state;
    }
    if (forListener) {
        state->takenByListener = true;
    }
    return state;
}

// Erases the entry only if it still points to this very state, so a newer claim registered under
// the same key is left alone. The caller must still hold the state, since the key is computed from
// it.
void forget(const std::shared_ptr<ServiceClaim::State>& state) {
    std::lock_guard lock(registry().mutex);
    const auto found = registry().claims.find(keyOf(*state));
    if (found != registry().claims.end() && found->second.lock() == state) {
        registry().claims.erase(found);
    }
}

}  // namespace

std::shared_ptr<ServiceClaim> ServiceClaim::acquire(std::string serviceName) {
    return std::make_shared<ServiceClaim>(Private{}, claimFor(serviceName, false));
}

ServiceClaim::ServiceClaim(Private, std::shared_ptr<State> state) : state_(std::move(state)) {}

// A count of one means no listener shares the state. The entry goes first, while the state can
// still supply its key; the lock is released when the member is destroyed after this body.
ServiceClaim::~ServiceClaim() {
    // The listener that took the claim over keeps the name.
    if (state_.use_count() == 1) {
        forget(state_);
    }
}

const std::string& ServiceClaim::serviceName() const noexcept {
    return state_->name;
}

struct Listener::State {
    std::string name;
    ConnectionOptions options;
    std::shared_ptr<ServiceClaim::State> claim;
    int listenFd = -1;
    // An eventfd polled beside the listening socket. invalidate() writes to it to get the
    // accepting thread out of a poll that has no timeout.
    int wakeFd = -1;
    // Inode of the socket file this listener bound; 0 until it is known, and then cleanUp leaves
    // the file in the directory alone.
    ino_t socketInode = 0;
    // Weak, because the Listener owns this state: a strong pointer back would form a cycle and the
    // destructor would never run.
    std::weak_ptr<Listener> facade;

    std::mutex mutex;
    std::weak_ptr<ListenerDelegate> delegate;
    std::optional<detail::CodeRequirement> requirement;
    bool resumed = false;
    bool invalidated = false;
    bool cleaned = false;
    std::thread acceptThread;

    void acceptLoop();
    void serve(int socket);
    // Removes the socket, gives the name back and closes the descriptors, once.
    void cleanUp();
};

// Claims the name first and touches the socket file only afterwards, because the lock is what
// proves that a leftover socket has no living owner. The returned listener is bound and listening,
// but nothing is accepted before resume(), so early clients wait in the backlog.
std::shared_ptr<Listener> Listener::create(std::string serviceName, ConnectionOptions options) {
    auto state = std::make_shared<State>();
    state->name = serviceName;
    state->options = options;
    state->claim = claimFor(serviceName, true);
    try {
        const int directory = state->claim->directory->descriptor();
        const std::string socketName = detail::socketFileName(serviceName);
        // A socket left by a listener that died; only the holder of the lock may remove it.
        struct stat existing {};
        if (::fstatat(directory, socketName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
            // Only a socket is removed. Anything else under that name was not put there by a
            // listener, so it is reported and left in place.
            if (!S_ISSOCK(existing.st_mode)) {
                throw ServiceError(ServiceError::Case::unsafeDirectory, state->claim->directory->path().string(),
                                   socketName + " is in the way and is not a socket");
            }
            if (::unlinkat(directory, socketName.c_str(), 0) != 0) {
                throw ServiceError(ServiceError::Case::systemError, serviceName, "removing its stale socket", errno);
            }
        }
        state->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (state->listenFd < 0) {
            throw ServiceError(ServiceError::Case::systemError, serviceName, "socket", errno);
        }
        const sockaddr_un address = state->claim->directory->socketAddress(serviceName);
        if (::bind(state->listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throw ServiceError(ServiceError::Case::systemError, serviceName, "bind", errno);
        }
        // The directory already keeps other users out; the socket's own mode says the same.
        if (::fchmodat(directory, socketName.c_str(), 0600, 0) != 0 ||
            ::fstatat(directory, socketName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) {
            throw ServiceError(ServiceError::Case::systemError, serviceName, "fchmodat", errno);
        }
        // Recorded before listen and eventfd, so that if either fails the catch block's cleanUp
        // recognises the new file and removes it.
        state->socketInode = existing.st_ino;
        if (::listen(state->listenFd, SOMAXCONN) != 0) {
            throw ServiceError(ServiceError::Case::systemError, serviceName, "listen", errno);
        }
        state->wakeFd = ::eventfd(0, EFD_CLOEXEC);
        if (state->wakeFd < 0) {
            throw ServiceError(ServiceError::Case::systemError, serviceName, "eventfd", errno);
        }
    } catch (...) {
        // Works on a half-built state: descriptors still at -1 are skipped, and a claim taken over
        // from a ServiceClaim becomes available to another listener again.
        state->cleanUp();
        throw;
    }
    auto listener = std::make_shared<Listener>(Private{}, state);
    state->facade = listener;
    return listener;
}

Listener::Listener(Private, std::shared_ptr<State> state) : state_(std::move(state)) {}

Listener::~Listener() {
    invalidate();
}

const std::string& Listener::serviceName() const noexcept {
    return state_->name;
}

void Listener::setDelegate(std::weak_ptr<ListenerDelegate> delegate) {
    std::lock_guard lock(state_->mutex);
    state_->delegate = std::move(delegate);
}

void Listener::setConnectionCodeSigningRequirement(std::string_view requirement) {
    std::string problem;
    // Parsed before the mutex is taken, so a text that cannot be read throws and leaves the
    // previous requirement in force. Peers accepted later are checked against the new one.
    auto parsed = detail::CodeRequirement::parse(requirement, &problem);
    if (!parsed) {
        throw ServiceError(ServiceError::Case::invalidRequirement, std::string(requirement), problem);
    }
    std::lock_guard lock(state_->mutex);
    state_->requirement = std::move(parsed);
}

// Needs a requirement, so the accepting thread never runs without one. A repeated call does
// nothing, but after invalidate() it throws, because the socket and the name are being given up
// for good.
void Listener::resume() {
    std::lock_guard lock(state_->mutex);
    if (state_->invalidated) {
        throw ServiceError(ServiceError::Case::listenerInvalidated, state_->name);
    }
    if (!state_->requirement) {
        throw ServiceError(ServiceError::Case::noRequirement, state_->name);
    }
    if (state_->resumed) {
        return;
    }
    state_->resumed = true;
    // The thread holds its own reference to the state, which therefore outlives the Listener if
    // the thread has to be detached.
    state_->acceptThread = std::thread([state = state_] { state->acceptLoop(); });
}

// Ends the listener from any thread, including the accepting one. The first call sets the flag,
// takes the thread object and writes to the eventfd; how it finishes depends on who is calling. A
// later call returns at once, even while the first is still waiting for the thread.
void Listener::invalidate() {
    std::thread thread;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->invalidated) {
            return;
        }
        state_->invalidated = true;
        thread = std::move(state_->acceptThread);
        // Under the lock: the accepting thread closes the descriptor only after it has seen `invalidated`.
        if (state_->wakeFd >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(state_->wakeFd, &one, sizeof one);
        }
    }
    // There is no thread if resume() was never called, so the clean-up has to happen here.
    if (!thread.joinable()) {
        state_->cleanUp();
    } else if (thread.get_id() == std::this_thread::get_id()) {
        // Called by the delegate: the accepting thread cleans up when it returns to its loop.
        thread.detach();
    } else {
        // Joined after the mutex has been released: the accepting thread needs that mutex to see
        // the flag, and waiting with it held would deadlock.
        thread.join();
        state_->cleanUp();
    }
}

void Listener::State::cleanUp() {
    {
        std::lock_guard lock(mutex);
        // An ordinary shutdown comes here twice, once at the end of acceptLoop and once from
        // invalidate() after the join; the second call stops here.
        if (cleaned) {
            return;
        }
        cleaned = true;
    }
    if (claim) {
        const int directory = claim->directory->descriptor();
        const std::string socketName = detail::socketFileName(name);
        struct stat existing {};
        // The socket file goes before the claim is released, so a successor finds the name free.
        // The inode comparison spares a file that has since replaced this listener's own.
        if (socketInode != 0 && ::fstatat(directory, socketName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
            existing.st_ino == socketInode) {
            ::unlinkat(directory, socketName.c_str(), 0);
        }
    }
    if (listenFd >= 0) {
        ::close(listenFd);
        listenFd = -1;
    }
    if (wakeFd >= 0) {
        ::close(wakeFd);
        wakeFd = -1;
    }
    if (claim) {
        {
            std::lock_guard lock(registry().mutex);
            // A ServiceClaim may still hold the state. Clearing the flag lets a new listener take
            // the name over from it while the lock stays held.
            claim->takenByListener = false;
        }
        if (claim.use_count() == 1) {
            forget(claim);
        }
        claim.reset();
    }
}

void Listener::State::acceptLoop() {
    while (true) {
        // Built afresh on each pass with revents at 0, so a poll interrupted by a signal falls
        // through to the checks below and starts again.
        pollfd watched[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0 && errno != EINTR) {
            break;
        }
        {
            std::lock_guard lock(mutex);
            // Tested before accepting, so a connection that arrives together with the wake-up is
            // not served. The eventfd is never read and stays readable, so the wake-up cannot be
            // lost.
            if (invalidated) {
                break;
            }
        }
        if ((watched[0].revents & POLLIN) == 0) {
            continue;
        }
        const int socket = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: give the process a moment instead of spinning on the ready socket.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            continue;
        }
        serve(socket);
    }
    cleanUp();
}

// Runs on the accepting thread, so peers are checked and offered to the delegate one at a time,
// and a slow delegate delays those behind it.
void Listener::State::serve(int socket) {
    std::optional<detail::CodeRequirement> required;
    {
        std::lock_guard lock(mutex);
        required = requirement;
    }
    // The requirement is present because resume() insists on it and nothing clears it. The check
    // comes before a ConnectionCore exists, so a refused peer gets no connection object.
    const auto verdict = detail::checkPeer(socket, *required);
    if (!verdict.accepted) {
        detail::closeRefusedPeer(socket, verdict);
        return;
    }
    auto core = std::make_shared<detail::ConnectionCore>(name, options, socket);
    auto connection = std::make_shared<Connection>(core);
    std::shared_ptr<ListenerDelegate> chosen;
    {
        std::lock_guard lock(mutex);
        // Only the pointer is fetched under the mutex. The delegate is called without it and may
        // therefore call setDelegate or invalidate on the listener, both of which lock it.
        chosen = delegate.lock();
    }
    auto listener = facade.lock();
    bool accepted = false;
    // With the delegate or the listener gone nobody can accept, and the connection is invalidated
    // just as when the delegate says no or throws.
    if (chosen && listener) {
        try {
            accepted = chosen->shouldAcceptNewConnection(*listener, connection);
        } catch (...) {
            accepted = false;
        }
    }
    if (!accepted) {
        connection->invalidate();
    }
}

}  // namespace platform::xpc
