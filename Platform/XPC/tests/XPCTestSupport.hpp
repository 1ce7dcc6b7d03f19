// What the XPC tests share: a private service directory per test, the test service (an interface of the
// engine's shape: send:reply:, subscribe:reply: with a sink, deliver:) with an exported object whose
// behaviour the sent bytes choose, a delegate that accepts and counts, client helpers, a raw socket
// client that writes any bytes, and helper processes.
#pragma once

#include "Frame.hpp"
#include "ServiceFiles.hpp"

#include <XPC/TestControls.hpp>
#include <XPC/XPC.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Handed to posix_spawn so that helpers run with this process's environment.
extern char** environ;

namespace xpctest {

namespace xpc = platform::xpc;
using namespace std::chrono_literals;

// Generous bound on waits for another thread or process; a failure guard, not a measurement.
inline constexpr auto patience = 20s;

inline xpc::Data bytes(std::string_view text) {
    return xpc::Data(text.begin(), text.end());
}

inline std::string text(const xpc::Data& data) {
    return std::string(data.begin(), data.end());
}

// The identifier and team are string macros set by the build. With "a.b" and "T1" the text reads:
// anchor apple generic and identifier "a.b" and certificate leaf[subject.OU] = "T1".
inline std::string requirementText() {
    return std::string("anchor apple generic and identifier \"") + XPC_TEST_IDENTIFIER +
           "\" and certificate leaf[subject.OU] = \"" + XPC_TEST_TEAM + "\"";
}

// The process id separates test programs running side by side, the atomic counter separates calls
// within one. Process 4321 gets org.example.test4321.0, then org.example.test4321.1.
inline std::string uniqueName() {
    static std::atomic<int> next{0};
    return "org.example.test" + std::to_string(::getpid()) + "." + std::to_string(next++);
}

// A fresh service directory (mode 0700) for one test, made the current one; removed afterwards.
class ServiceFolder {
public:
    ServiceFolder() {
        const char* root = std::getenv("BRUME_TEST_TMPDIR");
        std::filesystem::path base = root != nullptr && *root != '\0' ? root : "/tmp";
        std::filesystem::create_directories(base);
        // mkdtemp writes the final name over the X characters in place, so it needs a buffer of
        // its own that can be changed.
        std::string pattern = (base / "xpc-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
        xpc::setServiceDirectory(path_);
    }
    ~ServiceFolder() {
        // Listeners and clients of a test should be gone by now: the override is dropped and then
        // their directory is deleted. The error code keeps remove_all from throwing out of a
        // destructor.
        xpc::setServiceDirectory(std::nullopt);
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// The one method is one-way, so a delivery has no reply and the sender learns nothing of its
// arrival.
inline xpc::Interface sinkInterface() {
    return xpc::Interface("TestSink", {xpc::Method::oneWay("deliver:", {xpc::Slot::data()})});
}

// The client and the accepted connection both use this description, so the two sides agree on
// selectors and slots. A reply fills either its data or its error slot and puts std::monostate in
// the other.
inline xpc::Interface serviceInterface() {
    xpc::Interface service(
        "TestService",
        {xpc::Method::withReply("send:reply:", {xpc::Slot::data()}, {xpc::Slot::data(true), xpc::Slot::error()}),
         xpc::Method::withReply("subscribe:reply:", {xpc::Slot::object()}, {xpc::Slot::error()}),
         xpc::Method::withReply("echo:reply:", {xpc::Slot::data()}, {xpc::Slot::data(true), xpc::Slot::error()})});
    // Argument 0 of subscribe:reply: is an object, and this says which interface it speaks. It is
    // what lets the service call deliver: on the sink it receives.
    service.setInterface(sinkInterface(), "subscribe:reply:", 0);
    return service;
}

// Looks at a predicate that takes its own locks until it holds; false when patience runs out.
template <class P>
bool eventually(P predicate) {
    // The steady clock keeps the bound right when the system time is changed during a wait.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // No lock is held while sleeping, so the threads that must make the predicate true are
        // free to run.
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Waits on a condition variable for a predicate; false when patience runs out.
class Signal {
public:
    // Takes the mutex itself, so the caller must have let go of it first; that is why callers
    // change their data in an inner block and notify after it. Locking here also means a waiter
    // cannot miss the call between its check and its sleep.
    void notify() {
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    }
    // Also looks now and then, for conditions that change without a notification.
    template <class P>
    bool waitFor(P predicate) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        std::unique_lock lock(mutex_);
        // The predicate runs with the mutex held. It can read the guarded members directly but
        // must not call a method that locks the same mutex, such as sinks() or accepted(), or it
        // would deadlock.
        while (!predicate()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            // Sleeps at most 5 ms before looking again, releasing the mutex meanwhile.
            changed_.wait_for(lock, 5ms);
        }
        return true;
    }
    // Owners guard their own data with this mutex, so that a predicate in waitFor sees the data
    // consistently.
    std::mutex& mutex() { return mutex_; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

// The service's exported object. send:reply: answers by the bytes sent: "fail:<n>" an error whose
// description has n characters, "hold" keeps the reply for later (held()), "none" never replies, "twice"
// replies twice; anything else is echoed. subscribe:reply: keeps the sink proxy (sinks()).
class TestService : public xpc::ExportedObject {
public:
    // Selectors other than subscribe:reply: share the path below, so echo:reply: answers by the
    // same words as send:reply:.
    void invoke(xpc::Invocation& invocation, xpc::Reply reply) override {
        if (invocation.selector() == "subscribe:reply:") {
            {
                std::lock_guard lock(signal.mutex());
                sinks_.push_back(std::get<std::shared_ptr<xpc::RemoteObject>>(invocation.arguments()[0]));
            }
            signal.notify();
            // The sink is stored before the reply goes out, so a subscriber that has its answer is
            // already in sinks(). The empty value stands for no error.
            reply({std::monostate{}});
            return;
        }
        const std::string sent = text(std::get<xpc::Data>(invocation.arguments()[0]));
        if (sent.rfind("fail:", 0) == 0) {
            // "fail:3" leaves "3" after the five characters of the prefix and gives the
            // description "xxx". The rest must start with a number, since std::stoul throws
            // otherwise.
            reply({std::monostate{}, xpc::Error("test.domain", 7, std::string(std::stoul(sent.substr(5)), 'x'))});
        } else if (sent == "hold") {
            {
                std::lock_guard lock(signal.mutex());
                // Moving the reply out lets it outlive this call. A test fetches it with
                // takeHeld() and answers when it likes.
                held_.push_back(std::move(reply));
            }
            signal.notify();
        } else if (sent == "none") {
        } else if (sent == "twice") {
            // Both replies are made in the same call, with different bytes, so a test can tell
            // which one reached the client.
            reply({bytes("first"), std::monostate{}});
            reply({bytes("second"), std::monostate{}});
        } else {
            reply({std::get<xpc::Data>(invocation.arguments()[0]), std::monostate{}});
        }
    }

    // Returns a copy, so callers can invoke the proxies without holding the lock that a new
    // subscription needs.
    std::vector<std::shared_ptr<xpc::RemoteObject>> sinks() {
        std::lock_guard lock(signal.mutex());
        return sinks_;
    }
    void dropSinks() {
        // Declared before the lock and therefore destroyed after it: the last references to the
        // proxies go away with the mutex already released.
        std::vector<std::shared_ptr<xpc::RemoteObject>> dropped;
        std::lock_guard lock(signal.mutex());
        dropped.swap(sinks_);
    }
    bool waitForSinks(std::size_t count) {
        return signal.waitFor([&] { return sinks_.size() >= count; });
    }
    // Waits for that many held replies and then takes all there are, leaving none behind. If
    // patience runs out the result can be shorter than count, so the caller should check its size.
    std::vector<xpc::Reply> takeHeld(std::size_t count) {
        signal.waitFor([&] { return held_.size() >= count; });
        std::lock_guard lock(signal.mutex());
        return std::exchange(held_, {});
    }

    // Its mutex guards both sinks_ and held_.
    Signal signal;

private:
    std::vector<std::shared_ptr<xpc::RemoteObject>> sinks_;
    std::vector<xpc::Reply> held_;
};

// Accepts every checked peer with the test service and counts what happens to each connection.
class Acceptor : public xpc::ListenerDelegate, public std::enable_shared_from_this<Acceptor> {
public:
    struct Record {
        std::shared_ptr<xpc::Connection> connection;
        int interruptions = 0;
        int invalidations = 0;
        bool invalidatedAfterInterruption = false;
    };

    bool shouldAcceptNewConnection(xpc::Listener&, const std::shared_ptr<xpc::Connection>& connection) override {
        std::size_t index;
        {
            std::lock_guard lock(signal.mutex());
            // The handlers keep this index and not a reference, because a later push_back may move
            // the records. Entries are not removed, so the index stays right.
            index = records_.size();
            records_.push_back({connection});
        }
        // The interface, the object and both handlers are set before resume() below, so the
        // connection does not start to deliver without them.
        connection->setExportedInterface(serviceInterface());
        connection->setExportedObject(service);
        // The handlers hold the acceptor until they have run; the connection lets go of them then.
        connection->setInterruptionHandler([self = shared_from_this(), index] {
            {
                std::lock_guard lock(self->signal.mutex());
                ++self->records_[index].interruptions;
            }
            self->signal.notify();
        });
        connection->setInvalidationHandler([self = shared_from_this(), index] {
            {
                std::lock_guard lock(self->signal.mutex());
                auto& record = self->records_[index];
                ++record.invalidations;
                // Notes the order of the two events: true if an interruption had been counted by
                // the time of this invalidation.
                record.invalidatedAfterInterruption = record.interruptions > 0;
            }
            self->signal.notify();
        });
        connection->resume();
        signal.notify();
        return true;
    }

    std::size_t accepted() {
        std::lock_guard lock(signal.mutex());
        return records_.size();
    }
    // Returns a copy taken under the lock, so the counts do not change while a test reads them. An
    // index not yet accepted throws std::out_of_range; waitForAccepted() comes first.
    Record record(std::size_t index) {
        std::lock_guard lock(signal.mutex());
        return records_.at(index);
    }
    bool waitForAccepted(std::size_t count) {
        return signal.waitFor([&] { return records_.size() >= count; });
    }
    bool waitForInvalidation(std::size_t index) {
        // The size is checked first, so waiting for a connection that has not arrived yet is
        // allowed.
        return signal.waitFor([&] { return records_.size() > index && records_[index].invalidations > 0; });
    }

    // Shared by all accepted connections, so sinks() and takeHeld() cover the subscribers and
    // calls of different clients together.
    std::shared_ptr<TestService> service = std::make_shared<TestService>();
    Signal signal;

private:
    std::vector<Record> records_;
};

// A listener of the test service, accepting peers with the test identity.
struct TestListener {
    // The members are initialised in the order they are declared, so name is filled before the
    // listener is created from it. The requirement must be set before resume(), which is refused
    // without one.
    explicit TestListener(std::string serviceName = uniqueName(), xpc::ConnectionOptions options = {})
        : name(std::move(serviceName)), listener(xpc::Listener::create(name, options)) {
        listener->setDelegate(acceptor);
        listener->setConnectionCodeSigningRequirement(requirementText());
        listener->resume();
    }
    // Stops the listener before ending the accepted connections. The acceptor's records hold the
    // connections and their handlers hold the acceptor; invalidating lets the handlers go and
    // breaks that circle.
    ~TestListener() {
        listener->invalidate();
        for (std::size_t i = 0; i < acceptor->accepted(); ++i) {
            acceptor->record(i).connection->invalidate();
        }
    }

    std::string name;
    std::shared_ptr<Acceptor> acceptor = std::make_shared<Acceptor>();
    std::shared_ptr<xpc::Listener> listener;
};

// Holds the first answer, while calls counts how often the reply handler had run when the answer
// was copied out.
struct Answer {
    std::vector<xpc::Value> values;
    std::optional<xpc::Error> failure;
    int calls = 0;
};

// A client connection of the test service.
class Client {
    // What the handlers touch, kept alive by them until they have run.
    struct Shared {
        std::atomic<int> interruptions{0};
        std::atomic<int> invalidations{0};
        Signal signal;
    };

public:
    // The handlers capture the shared state and not the client, so one that runs late does not
    // touch a destroyed Client. They are in place before resume().
    explicit Client(const std::string& name, xpc::ConnectionOptions options = {})
        : connection(xpc::Connection::create(name, options)) {
        connection->setRemoteObjectInterface(serviceInterface());
        connection->setInterruptionHandler([shared = shared_] {
            shared->interruptions++;
            shared->signal.notify();
        });
        connection->setInvalidationHandler([shared = shared_] {
            shared->invalidations++;
            shared->signal.notify();
        });
        connection->resume();
        proxy = connection->remoteObjectProxy();
    }
    ~Client() { connection->invalidate(); }

    // Sends and waits for the one answer.
    Answer call(std::string_view selector, xpc::Data data,
                std::optional<platform::dispatch::Duration> timeout = std::nullopt) {
        // The handler shares ownership of the mutex and the answer, since it runs on another
        // thread than the one waiting here.
        auto state = std::make_shared<std::pair<std::mutex, Answer>>();
        std::promise<void> done;
        auto finished = done.get_future();
        proxy->invoke(selector, {std::move(data)},
                      [state, &done](std::vector<xpc::Value> values, std::optional<xpc::Error> failure) {
                          std::lock_guard lock(state->first);
                          // The first call alone is stored and fulfils the promise, because a
                          // second set_value would throw. Were both replies to "twice" to arrive,
                          // calls would be 2 and the values still "first".
                          if (state->second.calls++ == 0) {
                              state->second.values = std::move(values);
                              state->second.failure = std::move(failure);
                              done.set_value();
                          }
                      },
                      timeout);
        // Running out of patience fails the test but still returns, with calls at 0 and no values,
        // so check for that before reading values[0].
        if (finished.wait_for(patience) != std::future_status::ready) {
            ADD_FAILURE() << "no answer to " << selector;
        }
        std::lock_guard lock(state->first);
        return state->second;
    }
    Answer send(std::string_view payload) { return call("send:reply:", bytes(payload)); }

    bool waitForInvalidation() {
        // The counters are atomic and change outside the signal's mutex; the handler's
        // notification or the next regular look picks the change up.
        return signal.waitFor([&] { return invalidations.load() > 0; });
    }

private:
    // Has to stay ahead of the public members below: the references there are bound to its fields,
    // and members are initialised in the order of declaration.
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();

public:
    std::shared_ptr<xpc::Connection> connection;
    std::shared_ptr<xpc::RemoteObject> proxy;
    // Aliases into the shared state, so tests can read the counts on the client while the handlers
    // own the storage.
    std::atomic<int>& interruptions = shared_->interruptions;
    std::atomic<int>& invalidations = shared_->invalidations;
    Signal& signal = shared_->signal;
};

// A sink that records what is delivered to it.
class CollectingSink : public xpc::ExportedObject {
public:
    void invoke(xpc::Invocation& invocation, xpc::Reply) override {
        {
            std::lock_guard lock(signal.mutex());
            // Appends in the order of the calls, which is what lets a test check that events
            // arrive in sequence.
            received_.push_back(text(std::get<xpc::Data>(invocation.arguments()[0])));
        }
        signal.notify();
    }
    bool waitFor(std::size_t count) {
        return signal.waitFor([&] { return received_.size() >= count; });
    }
    std::vector<std::string> received() {
        std::lock_guard lock(signal.mutex());
        return received_;
    }

    Signal signal;

private:
    std::vector<std::string> received_;
};

// Subscribes `sink` on the client's connection and waits for the reply.
inline std::optional<xpc::Error> subscribe(Client& client, std::shared_ptr<xpc::ExportedObject> sink) {
    std::promise<std::optional<xpc::Error>> answer;
    auto future = answer.get_future();
    client.proxy->invoke("subscribe:reply:", {std::move(sink)},
                         [&answer](std::vector<xpc::Value> values, std::optional<xpc::Error> failure) {
                             // The failure is checked first; the reply values are read only when
                             // there is none.
                             if (failure) {
                                 answer.set_value(failure);
                             } else if (const auto* error = std::get_if<xpc::Error>(&values[0])) {
                                 answer.set_value(*error);
                             } else {
                                 answer.set_value(std::nullopt);
                             }
                         });
    if (future.wait_for(patience) != std::future_status::ready) {
        // A missing reply is reported as an error too, so a test that asserts no error fails
        // instead of hanging.
        return xpc::Error("test", 0, "no reply to subscribe:reply:");
    }
    return future.get();
}

// A socket to the service that writes and reads raw bytes.
class RawClient {
public:
    explicit RawClient(const std::string& name) {
        const auto directory = xpc::detail::ServiceDirectoryHandle::open(false);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = directory->socketAddress(name);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "connect: " << std::strerror(errno);
        }
    }
    ~RawClient() { ::close(fd_); }

    void write(const std::vector<std::uint8_t>& data) {
        // MSG_NOSIGNAL turns writing to a socket the service has closed into a failed check;
        // otherwise SIGPIPE would end the test program. The bytes must go out in one send.
        ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
    }
    // Closes the sending half alone. The service sees the end of the stream, and its answers can
    // still be read with readUntilClosed().
    void endWriting() { ::shutdown(fd_, SHUT_WR); }
    int descriptor() const noexcept { return fd_; }

    // The frames the service sends until it closes the socket.
    std::vector<xpc::detail::Frame> readUntilClosed() {
        std::vector<xpc::detail::Frame> frames;
        xpc::detail::FrameReader reader(1 << 20);
        std::uint8_t buffer[65536];
        pollfd readable{fd_, POLLIN, 0};
        // The bound of 20000 ms applies to one wait and starts anew after each piece of data, so a
        // service that keeps sending can hold this loop longer.
        while (::poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(patience).count())) == 1) {
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            // Zero is an orderly close and a negative result an error such as a reset; both count
            // as closed, and the frames read so far are returned.
            if (got <= 0) {
                return frames;
            }
            // A stream keeps no message borders: one recv may bring part of a frame or several.
            // The reader therefore lives outside the loop and carries the unfinished bytes over.
            reader.feed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(got)),
                        [&](std::vector<std::uint8_t>&& body) { frames.push_back(xpc::detail::parseFrameBody(body)); });
        }
        ADD_FAILURE() << "the service did not close the socket";
        return frames;
    }

private:
    int fd_ = -1;
};

// A helper process with its standard input and output on pipes.
class HelperProcess {
public:
    HelperProcess(const std::string& executable, std::vector<std::string> arguments) {
        int output[2];
        int input[2];
        // Close-on-exec keeps the parent's pipe ends out of this and other helpers. A helper
        // holding a write end of its own input would never see that input end. The copies made by
        // dup2 below do not carry the flag.
        if (::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(input, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        std::vector<char*> argv{const_cast<char*>(executable.c_str())};
        // Moved into the member before the pointers are taken, as argv points into these strings
        // and needs them in place and writable.
        arguments_ = std::move(arguments);
        for (auto& argument : arguments_) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        // posix_spawn returns an error number and does not set errno. With pid_ at -1 the later
        // kill, wait and destructor leave processes alone.
        if (::posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            ADD_FAILURE() << "cannot start " << executable;
            pid_ = -1;
        }
        // The parent then closes the helper's ends. If it kept the write end of the output open,
        // readLine() would not see the end when the helper exits.
        posix_spawn_file_actions_destroy(&actions);
        ::close(output[1]);
        ::close(input[0]);
        output_ = output[0];
        input_ = input[1];
    }
    // Does not wait for the helper to finish by itself: it is killed and then reaped, so no
    // running process or zombie outlives the test.
    ~HelperProcess() {
        closeInput();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap();
        }
        ::close(output_);
    }

    pid_t pid() const noexcept { return pid_; }
    // The next line it prints, without its line break; empty at its end.
    std::string readLine() {
        std::string line;
        char c;
        pollfd readable{output_, POLLIN, 0};
        // Reads byte by byte so that nothing after the line break is taken from the next call. It
        // stops at a break, at the end of the output or after 20 s without a byte, and returns
        // what it has, which may be part of a line.
        while (::poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(patience).count())) == 1 &&
               ::read(output_, &c, 1) == 1 && c != '\n') {
            line += c;
        }
        return line;
    }
    // Ends the helper's standard input, which is what the listen mode waits for. Calling it again
    // does nothing.
    void closeInput() {
        if (input_ >= 0) {
            ::close(input_);
            input_ = -1;
        }
    }
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            // Waiting here means the process is really gone on return, along with the locks it
            // held; its socket file stays behind.
            reap();
        }
    }
    // Gives the exit code, or -1 if a signal ended the helper. It blocks without a time limit, so
    // for a helper in listen mode call closeInput() first.
    int wait() {
        const int status = reap();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    int reap() {
        int status = 0;
        if (pid_ > 0) {
            ::waitpid(pid_, &status, 0);
            // Forgetting the id keeps a second call from waiting again and keeps kill() from
            // signalling an unrelated process that got the same number.
            pid_ = -1;
        }
        return status;
    }

    pid_t pid_ = -1;
    int output_ = -1;
    int input_ = -1;
    std::vector<std::string> arguments_;
};

}  // namespace xpctest
