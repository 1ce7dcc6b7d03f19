// A command's round trip over the stand-in (client proxy, framing, the listener's connection, the
// exported object's reply, back to the waiting caller; and once through a reply handler that wakes the
// caller, one thread hand-over more) against a bare request and response of the same bytes
// over a socketpair with a thread answering, and the same round trip while another client has stopped
// reading and its outbox is full.
#include "Frame.hpp"

#include <XPC/XPC.hpp>

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

namespace xpc = platform::xpc;

const std::string command = R"({"version":2,"command":{"status":{"_0":true}}})";
const std::string reply =
    R"({"version":1,"event":{"state":{"direction":"input","state":{"active":{}},"activeDeviceUID":"BuiltInMicrophoneDevice"}}})";

// Both ends use this description: the service exports it and the client sets it as its remote
// interface.
xpc::Interface serviceInterface() {
    xpc::Interface sink("Sink", {xpc::Method::oneWay("deliver:", {xpc::Slot::data()})});
    xpc::Interface service(
        "Service",
        {xpc::Method::withReply("send:reply:", {xpc::Slot::data()}, {xpc::Slot::data(true), xpc::Slot::error()}),
         xpc::Method::withReply("subscribe:reply:", {xpc::Slot::object()}, {xpc::Slot::error()})});
    // Argument 0 of the subscription is an object that answers the sink's methods, which is why
    // the service receives it as a RemoteObject and can call deliver: on it.
    service.setInterface(sink, "subscribe:reply:", 0);
    return service;
}

class Service : public xpc::ExportedObject, public xpc::ListenerDelegate {
public:
    void invoke(xpc::Invocation& invocation, xpc::Reply answer) override {
        if (invocation.selector() == "subscribe:reply:") {
            // The sink is stored on a connection's thread while the stalled-client benchmark polls
            // it from its own.
            std::lock_guard lock(mutex);
            sink = std::get<std::shared_ptr<xpc::RemoteObject>>(invocation.arguments()[0]);
            answer({std::monostate{}});
            return;
        }
        // The values follow the reply slots of send:reply: in order, the data first and then
        // monostate for no error.
        answer({xpc::Data(reply.begin(), reply.end()), std::monostate{}});
    }
    bool shouldAcceptNewConnection(xpc::Listener&, const std::shared_ptr<xpc::Connection>& connection) override {
        // Interface and object have to be set before resume(), after which messages can arrive.
        connection->setExportedInterface(serviceInterface());
        connection->setExportedObject(self.lock());
        connection->resume();
        std::lock_guard lock(mutex);
        connections.push_back(connection);
        return true;
    }
    // Weak because a shared pointer to itself would keep the service alive forever;
    // shouldAcceptNewConnection locks it to get the reference it exports.
    std::weak_ptr<Service> self;
    std::mutex mutex;
    std::shared_ptr<xpc::RemoteObject> sink;
    std::vector<std::shared_ptr<xpc::Connection>> connections;
};

struct Fixture {
    Fixture() {
        std::string pattern = "/tmp/xpc-bench-XXXXXX";
        // mkdtemp replaces the X characters in place, so the pattern must be a writable string.
        // Each fixture thus has a directory of its own, and its socket cannot collide with another
        // run's.
        directory = ::mkdtemp(pattern.data());
        xpc::setServiceDirectory(directory);
        // Set before the listener resumes, since accepting a connection locks it.
        service->self = service;
        listener = xpc::Listener::create("org.example.bench");
        listener->setDelegate(service);
        listener->setConnectionCodeSigningRequirement(std::string("identifier \"") + XPC_TEST_IDENTIFIER + "\"");
        listener->resume();
        client = xpc::Connection::create("org.example.bench");
        client->setRemoteObjectInterface(serviceInterface());
        client->resume();
        proxy = client->remoteObjectProxy();
    }
    ~Fixture() {
        client->invalidate();
        listener->invalidate();
        // The service holds its connections and each of them holds the service as its exported
        // object. Invalidating them lets go of that object and breaks the cycle.
        for (auto& connection : service->connections) {
            connection->invalidate();
        }
        std::filesystem::remove_all(directory);
    }

    // One call, waited for by the calling thread.
    bool roundTrip() {
        const auto answer = proxy->invokeAndWait("send:reply:", {xpc::Data(command.begin(), command.end())});
        // The failure is tested first, so the values are looked at only for a call that succeeded.
        // Comparing sizes is a cheap check that the whole reply came back.
        return !answer.failure && std::get<xpc::Data>(answer.values[0]).size() == reply.size();
    }

    // One call answered through a reply handler on the connection's thread, which wakes the caller.
    bool roundTripThroughAHandler() {
        bool done = false;
        bool good = false;
        // Capturing locals by reference works because this function does not return until the
        // handler has set done.
        proxy->invoke("send:reply:", {xpc::Data(command.begin(), command.end())},
                      [&](std::vector<xpc::Value> values, std::optional<xpc::Error> failure) {
                          std::lock_guard inner(mutex);
                          good = !failure && std::get<xpc::Data>(values[0]).size() == reply.size();
                          done = true;
                          answered.notify_one();
                      });
        std::unique_lock lock(mutex);
        // The reply may arrive before the wait begins; the predicate then sees done already true
        // and returns without needing the notification.
        answered.wait(lock, [&] { return done; });
        return good;
    }

    std::filesystem::path directory;
    std::shared_ptr<Service> service = std::make_shared<Service>();
    std::shared_ptr<xpc::Listener> listener;
    std::shared_ptr<xpc::Connection> client;
    std::shared_ptr<xpc::RemoteObject> proxy;
    std::mutex mutex;
    std::condition_variable answered;
};

void RoundTripOverTheStandIn(benchmark::State& state) {
    Fixture fixture;
    // One call before the timed loop, so that connecting and the first exchange are not measured.
    fixture.roundTrip();
    for (auto _ : state) {
        if (!fixture.roundTrip()) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
}
// Most of the work happens on other threads while the caller waits, so wall time is measured
// instead of the caller's CPU time.
BENCHMARK(RoundTripOverTheStandIn)->UseRealTime();

void RoundTripThroughAReplyHandler(benchmark::State& state) {
    Fixture fixture;
    fixture.roundTripThroughAHandler();
    for (auto _ : state) {
        if (!fixture.roundTripThroughAHandler()) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
}
BENCHMARK(RoundTripThroughAReplyHandler)->UseRealTime();

// The same, while another subscriber reads nothing and the service keeps delivering to it.
class Ignoring : public xpc::ExportedObject {
public:
    void invoke(xpc::Invocation&, xpc::Reply) override {}
};

void RoundTripBesideAStalledClient(benchmark::State& state) {
    Fixture fixture;
    // A raw socket that subscribes and then never reads.
    const int stalled = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (fixture.directory / "org.example.bench.sock").string();
    // The path and its terminator must fit sun_path, which has 108 bytes on Linux. The temporary
    // directory keeps it short: 21 characters, a slash and 22 for the socket name make 44.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ::connect(stalled, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Written by hand in the connection's own framing: target 0, reply id 1, and a reference to
    // object 1 as the sink.
    const auto subscribe = xpc::detail::encodeMessage(0, 1, "subscribe:reply:", {xpc::detail::ObjectReference{1}});
    ::send(stalled, subscribe.data(), subscribe.size(), MSG_NOSIGNAL);
    std::shared_ptr<xpc::RemoteObject> sink;
    // The subscription is handled on another thread, so this polls until the service has stored
    // the sink. The lock is released at the end of each turn to let the service in.
    while (!sink) {
        std::this_thread::yield();
        std::lock_guard lock(fixture.service->mutex);
        sink = fixture.service->sink;
    }
    const xpc::Data event(512, 'e');
    fixture.roundTrip();
    for (auto _ : state) {
        // deliver: is one-way and sending does not wait for the peer, so the stalled reader does
        // not block this loop. The cost of queuing the event is part of the measured time.
        sink->invoke("deliver:", {event});
        if (!fixture.roundTrip()) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    ::close(stalled);
}
BENCHMARK(RoundTripBesideAStalledClient)->UseRealTime();

// A stream read may return less than asked: a 4-byte length can come as 1 byte and then 3. End of
// stream and errors both give false; a size of zero succeeds without reading.
bool readAll(int fd, void* into, std::size_t size) {
    auto* bytes = static_cast<char*>(into);
    while (size > 0) {
        const ssize_t got = ::read(fd, bytes, size);
        if (got <= 0) {
            return false;
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// The floor: length-prefixed request and response of the same bytes on a socketpair, a thread answering.
void BaselineSocketpairRequestResponse(benchmark::State& state) {
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    std::thread server([fd = pair[1]] {
        std::vector<char> buffer(4096);
        std::uint32_t length = 0;
        while (readAll(fd, &length, sizeof length) && readAll(fd, buffer.data(), length)) {
            // Prefix and body go out in a single send, as in the request. The length stays in host
            // byte order because both ends are in this process.
            std::vector<char> out(sizeof(std::uint32_t) + reply.size());
            const auto size = static_cast<std::uint32_t>(reply.size());
            std::memcpy(out.data(), &size, sizeof size);
            std::memcpy(out.data() + sizeof size, reply.data(), reply.size());
            if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) {
                break;
            }
        }
    });
    // Large enough for the reply, whose length is used below as the read size.
    std::vector<char> in(4096);
    for (auto _ : state) {
        std::vector<char> out(sizeof(std::uint32_t) + command.size());
        const auto size = static_cast<std::uint32_t>(command.size());
        std::memcpy(out.data(), &size, sizeof size);
        std::memcpy(out.data() + sizeof size, command.data(), command.size());
        ::send(pair[0], out.data(), out.size(), MSG_NOSIGNAL);
        std::uint32_t length = 0;
        if (!readAll(pair[0], &length, sizeof length) || !readAll(pair[0], in.data(), length)) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(in.data());
    }
    ::shutdown(pair[0], SHUT_RDWR);
    // The shutdown above ends the server's blocking read, without which this join would never
    // return. The descriptors are closed only afterwards, when the thread no longer uses them.
    server.join();
    ::close(pair[0]);
    ::close(pair[1]);
}
BENCHMARK(BaselineSocketpairRequestResponse)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
