// What the endpoint's tests share: a private service directory per test, the engine's listener over a
// fake service, a client connection speaking the engine's interfaces, a sink that records what it is
// delivered, and a raw socket that writes any bytes and reads what the engine answers.
#pragma once

#include "FakeEngineService.hpp"

#include <Control/EngineServiceListener.hpp>
#include <Control/EngineXPCInterfaces.hpp>

#include <XPC/TestControls.hpp>
#include <XPC/XPC.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brume::test {

namespace xpc = platform::xpc;

inline xpc::Data bytes(std::string_view text) { return xpc::Data(text.begin(), text.end()); }
inline std::string text(const xpc::Data& data) { return std::string(data.begin(), data.end()); }

// Looks at a predicate that takes its own locks until it holds; false when a generous bound runs out.
template <class P>
bool eventuallyTrue(P predicate) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A fresh service directory (mode 0700) for one test, made the current one; removed afterwards.
class ServiceFolder {
public:
    ServiceFolder() {
        const char* root = std::getenv("BRUME_TEST_TMPDIR");
        std::filesystem::path base = root != nullptr && *root != '\0' ? root : "/tmp";
        std::filesystem::create_directories(base);
        std::string pattern = (base / "engine-xpc-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
        xpc::setServiceDirectory(path_);
    }
    ~ServiceFolder() {
        xpc::setServiceDirectory(std::nullopt);
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// The engine's endpoint on its real service name, in the current service directory.
struct Endpoint {
    Endpoint() : listener(EngineServiceListener::create(service, std::string(engineMachServiceName))) {
        listener->start();
    }
    ~Endpoint() { listener->stop(); }

    std::shared_ptr<FakeEngineService> service = std::make_shared<FakeEngineService>();
    std::shared_ptr<EngineServiceListener> listener;
};

// What a send:reply: came back with: the reply's data or error object, or the connection's failure.
struct Answer {
    std::optional<std::string> data;
    std::optional<xpc::Error> error;
    std::optional<xpc::Error> failure;
};

// A sink that records the events delivered to it.
class CollectingSink : public xpc::ExportedObject {
public:
    void invoke(xpc::Invocation& invocation, xpc::Reply) override {
        std::lock_guard lock(mutex_);
        received_.push_back(text(std::get<xpc::Data>(invocation.arguments()[0])));
    }
    std::vector<std::string> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> received_;
};

// A client connection with the engine's interface.
class Client {
public:
    Client() : connection(xpc::Connection::create(std::string(engineMachServiceName), engineXPCConnectionOptions())) {
        connection->setRemoteObjectInterface(engineXPCServiceInterface());
        connection->resume();
        proxy = connection->remoteObjectProxy();
    }
    ~Client() { connection->invalidate(); }

    Answer send(xpc::Data payload) {
        const auto result = proxy->invokeAndWait(EngineXPCSelectors::send, {std::move(payload)}, std::chrono::seconds(20));
        Answer answer;
        if (result.failure) {
            answer.failure = result.failure;
            return answer;
        }
        if (const auto* data = std::get_if<xpc::Data>(&result.values.at(0))) {
            answer.data = text(*data);
        }
        if (const auto* error = std::get_if<xpc::Error>(&result.values.at(1))) {
            answer.error = *error;
        }
        return answer;
    }
    Answer send(std::string_view payload) { return send(bytes(payload)); }
    Answer status() { return send(R"({"version":2,"command":{"status":true}})"); }

    // The reply's error object, none for a subscription taken; the connection's failure as an error too.
    std::optional<xpc::Error> subscribe(std::shared_ptr<xpc::ExportedObject> sink) {
        const auto result = proxy->invokeAndWait(EngineXPCSelectors::subscribe, {std::move(sink)}, std::chrono::seconds(20));
        if (result.failure) {
            return result.failure;
        }
        if (const auto* error = std::get_if<xpc::Error>(&result.values.at(0))) {
            return *error;
        }
        return std::nullopt;
    }

    std::shared_ptr<xpc::Connection> connection;
    std::shared_ptr<xpc::RemoteObject> proxy;
};

inline void appendLittleEndian(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// A frame of the stand-in's wire form: the 4-byte little-endian body length, then the body.
inline std::vector<std::uint8_t> frame(const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> out;
    appendLittleEndian(out, body.size(), 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A subscribe:reply: from a client exporting its sink as object 1.
inline std::vector<std::uint8_t> subscribeFrame() {
    std::vector<std::uint8_t> body{1};                // message
    appendLittleEndian(body, 0, 8);                   // to the root object
    appendLittleEndian(body, 1, 8);                   // reply id
    const std::string_view selector = EngineXPCSelectors::subscribe;
    appendLittleEndian(body, selector.size(), 2);
    body.insert(body.end(), selector.begin(), selector.end());
    body.push_back(1);                                // one value
    body.push_back(2);                                // an object
    appendLittleEndian(body, 1, 8);                   // the sender's object 1
    return frame(body);
}

// A socket to the engine's service that writes raw bytes.
class RawClient {
public:
    RawClient() {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (xpc::serviceDirectory() / (std::string(engineMachServiceName) + ".sock")).string();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "connect: " << std::strerror(errno);
        }
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void write(const std::vector<std::uint8_t>& data) {
        ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
    }
    void endWriting() { ::shutdown(fd_, SHUT_WR); }
    int descriptor() const noexcept { return fd_; }

    // Everything the engine sends until it closes the socket.
    std::vector<std::uint8_t> readUntilClosed() {
        std::vector<std::uint8_t> received;
        std::uint8_t buffer[4096];
        pollfd readable{fd_, POLLIN, 0};
        while (::poll(&readable, 1, 20000) == 1) {
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0) {
                return received;
            }
            received.insert(received.end(), buffer, buffer + got);
        }
        ADD_FAILURE() << "the engine did not close the socket";
        return received;
    }

private:
    int fd_ = -1;
};

// The text of a goodbye frame (kind 5: u32 length, text), the last thing a refusing end sends; empty when
// the bytes are not one.
inline std::string goodbyeText(const std::vector<std::uint8_t>& received) {
    if (received.size() < 9 || received[4] != 5) {
        return {};
    }
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) {
        length |= static_cast<std::uint32_t>(received[5 + static_cast<std::size_t>(i)]) << (8 * i);
    }
    if (received.size() != 9 + std::size_t{length}) {
        return {};
    }
    return std::string(received.begin() + 9, received.end());
}

}  // namespace brume::test
