// A status command's round trip over the engine's socket: the control client's send (encoding, the XPC
// stand-in, the endpoint's decoding, the service's control queue, the reply's encoding, the client's
// decoding); the same without the queue's hop; the same bytes without the client's codecs; the client's round trip while another
// subscriber has stopped reading and events keep coming; against a bare request and response of the same
// bytes over a socketpair with a thread answering.
#include "FakeEngineService.hpp"

#include <BrumeCtl/EngineControlClient.hpp>

#include <Control/EngineServiceListener.hpp>
#include <Control/EngineXPCInterfaces.hpp>

#include <XPC/XPC.hpp>

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

namespace {

namespace xpc = platform::xpc;
using brume::test::FakeEngineService;

const brume::EngineCommandEnvelope statusCommand(brume::EngineCommandEnvelope::currentVersion,
                                                 brume::EngineCommand::status());
const std::string command = statusCommand.toJsonBytes();
const std::string reply = brume::test::inputState().toJsonBytes();

struct Engine {
    explicit Engine(bool answerOnCallersThread = false)
        : service(std::make_shared<FakeEngineService>(answerOnCallersThread)) {
        std::string pattern = "/tmp/brume-ctl-bench-XXXXXX";
        directory = ::mkdtemp(pattern.data());
        xpc::setServiceDirectory(directory);
        listener = brume::EngineServiceListener::create(service, std::string(brume::engineMachServiceName));
        listener->start();
    }
    ~Engine() {
        listener->stop();
        std::filesystem::remove_all(directory);
        xpc::setServiceDirectory(std::nullopt);
    }

    std::filesystem::path directory;
    std::shared_ptr<FakeEngineService> service;
    std::shared_ptr<brume::EngineServiceListener> listener;
};

void clientRoundTrips(benchmark::State& state, bool answerOnCallersThread) {
    Engine engine(answerOnCallersThread);
    brume::EngineControlClient client;
    client.send(statusCommand);
    for (auto _ : state) {
        benchmark::DoNotOptimize(client.send(statusCommand));
    }
}

// The service answers on its control queue, as the engine's does: one thread hand-over more.
void StatusRoundTripThroughTheClient(benchmark::State& state) { clientRoundTrips(state, false); }
BENCHMARK(StatusRoundTripThroughTheClient)->UseRealTime();

// The endpoint and the client alone: the service answers on the connection's thread.
void StatusRoundTripThroughTheClientWithoutTheQueue(benchmark::State& state) { clientRoundTrips(state, true); }
BENCHMARK(StatusRoundTripThroughTheClientWithoutTheQueue)->UseRealTime();

// The same bytes without the client's codecs, the service answering on the connection's thread.
void StatusBytesRoundTripOverTheEndpoint(benchmark::State& state) {
    Engine engine(true);
    auto connection = xpc::Connection::create(std::string(brume::engineMachServiceName), brume::engineXPCConnectionOptions());
    connection->setRemoteObjectInterface(brume::engineXPCServiceInterface());
    connection->resume();
    auto proxy = connection->remoteObjectProxy();
    const xpc::Data bytes(command.begin(), command.end());
    for (auto _ : state) {
        const auto answer = proxy->invokeAndWait(brume::EngineXPCSelectors::send, {bytes}, std::chrono::seconds(10));
        if (answer.failure || std::get<xpc::Data>(answer.values[0]).size() != reply.size()) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    connection->invalidate();
}
BENCHMARK(StatusBytesRoundTripOverTheEndpoint)->UseRealTime();

// Each round trip follows an event that the engine fans out to a subscriber that never reads (until its
// outbox overflows and the endpoint lets it go) and to the client's own sink.
void StatusRoundTripBesideAStalledSubscriber(benchmark::State& state) {
    Engine engine;
    const int stalled = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (engine.directory / (std::string(brume::engineMachServiceName) + ".sock")).string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ::connect(stalled, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // A subscribe:reply: exporting the sender's object 1: body length, kind, target 0, reply id 1, the
    // selector's length and text, one value that is an object, the object's id.
    constexpr std::uint8_t frame[] = {45, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 16, 0,
                                      's', 'u', 'b', 's', 'c', 'r', 'i', 'b', 'e', ':', 'r', 'e', 'p', 'l', 'y', ':',
                                      1, 2, 1, 0, 0, 0, 0, 0, 0, 0};
    static_assert(sizeof frame == 4 + 45);
    ::send(stalled, frame, sizeof frame, MSG_NOSIGNAL);
    while (engine.service->sinkCount() == 0) {
        std::this_thread::yield();
    }
    brume::EngineControlClient client;
    client.subscribe([](const brume::EngineEventEnvelope&) {});
    const brume::EngineEventEnvelope event(brume::EngineEventEnvelope::currentVersion,
                                           brume::EngineEvent::error(std::string(512, 'e')));
    client.send(statusCommand);
    for (auto _ : state) {
        engine.service->emit(event);
        benchmark::DoNotOptimize(client.send(statusCommand));
    }
    ::close(stalled);
}
BENCHMARK(StatusRoundTripBesideAStalledSubscriber)->UseRealTime();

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
            std::vector<char> out(sizeof(std::uint32_t) + reply.size());
            const auto size = static_cast<std::uint32_t>(reply.size());
            std::memcpy(out.data(), &size, sizeof size);
            std::memcpy(out.data() + sizeof size, reply.data(), reply.size());
            if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) {
                break;
            }
        }
    });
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
    server.join();
    ::close(pair[0]);
    ::close(pair[1]);
}
BENCHMARK(BaselineSocketpairRequestResponse)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
