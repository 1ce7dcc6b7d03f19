// A peer for the listener's check, built three times: with the test identity, without one, and with
// another team's. Usage: PeerHelper <probe|call|listen> <service directory> <service name>
//   probe  connects, writes one echo:reply: message, prints "sent <bytes>", then prints "reply <text>"
//          for the answer or "closed" when the listener closes the socket unanswered
//   call   the same through a client connection: prints "reply <text>" or "failed <description>"
//   listen makes a listener for the name: prints "listening" and waits for its standard input to close,
//          or prints "refused <description>"
#include "Frame.hpp"
#include "ServiceFiles.hpp"

#include <XPC/XPC.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <string>

namespace xpc = platform::xpc;

namespace {

int probe(const std::string& name) {
    const auto directory = xpc::detail::ServiceDirectoryHandle::open(false);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = directory->socketAddress(name);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        return 2;
    }
    const auto frame = xpc::detail::encodeMessage(0, 1, "echo:reply:", {xpc::Data{'p', 'i', 'n', 'g'}});
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
        std::perror("send");
        return 2;
    }
    std::printf("sent %zu\n", frame.size());
    std::fflush(stdout);
    xpc::detail::FrameReader reader(1 << 20);
    std::string answer = "closed";
    std::uint8_t buffer[4096];
    bool done = false;
    while (!done) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        reader.feed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(got)), [&](std::vector<std::uint8_t>&& body) {
            const auto reply = xpc::detail::parseFrameBody(body);
            if (reply.kind == xpc::detail::FrameKind::reply && !reply.values.empty()) {
                if (const auto* data = std::get_if<xpc::Data>(&reply.values[0])) {
                    answer = "reply " + std::string(data->begin(), data->end());
                }
            }
            done = true;
        });
    }
    std::printf("%s\n", answer.c_str());
    return 0;
}

int call(const std::string& name) {
    const xpc::Interface echo("Echo", {xpc::Method::withReply("echo:reply:", {xpc::Slot::data()},
                                                               {xpc::Slot::data(true), xpc::Slot::error()})});
    auto connection = xpc::Connection::create(name);
    connection->setRemoteObjectInterface(echo);
    connection->resume();
    std::promise<std::string> answer;
    connection->remoteObjectProxy()->invoke(
        "echo:reply:", {xpc::Data{'p', 'i', 'n', 'g'}},
        [&answer](std::vector<xpc::Value> values, std::optional<xpc::Error> failure) {
            if (failure) {
                answer.set_value("failed " + failure->localizedDescription());
            } else if (const auto* data = std::get_if<xpc::Data>(&values[0])) {
                answer.set_value("reply " + std::string(data->begin(), data->end()));
            } else {
                answer.set_value("failed without data");
            }
        });
    std::printf("%s\n", answer.get_future().get().c_str());
    connection->invalidate();
    return 0;
}

int listen(const std::string& name) {
    try {
        const auto listener = xpc::Listener::create(name);
        std::printf("listening\n");
        std::fflush(stdout);
        char ignored[64];
        while (::read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
        }
    } catch (const xpc::ServiceError& error) {
        std::printf("refused %s\n", error.description().c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s probe|call|listen <service directory> <service name>\n", argv[0]);
        return 2;
    }
    xpc::setServiceDirectory(std::filesystem::path(argv[2]));
    const std::string mode = argv[1];
    try {
        return mode == "probe" ? probe(argv[3]) : mode == "call" ? call(argv[3]) : listen(argv[3]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }
}
