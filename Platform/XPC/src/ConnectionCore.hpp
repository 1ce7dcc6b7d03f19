// The state behind a Connection, shared with its two threads, its proxies and its pending replies.
//
// Locks: `mutex_` guards the configuration, the object tables, the pending calls and the lifecycle;
// `sendMutex_` guards the socket's write side and the outbox. They are never held together, and no
// handler, exported object or reply handler runs under either.
#pragma once

#include "Frame.hpp"

#include <XPC/Connection.hpp>

#include <Dispatch/Queue.hpp>
#include <Dispatch/Timer.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace platform::xpc::detail {

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
public:
    // A client connection (connects on resume), or one accepted on `socket`.
    ConnectionCore(std::string serviceName, ConnectionOptions options, int socket);
    ~ConnectionCore();
    ConnectionCore(const ConnectionCore&) = delete;
    ConnectionCore& operator=(const ConnectionCore&) = delete;

    void setExportedInterface(const Interface& interface);
    void setExportedObject(std::shared_ptr<ExportedObject> object);
    void setRemoteObjectInterface(const Interface& interface);
    void setInterruptionHandler(std::function<void()> handler);
    void setInvalidationHandler(std::function<void()> handler);
    std::shared_ptr<RemoteObject> remoteObjectProxy();
    void resume();
    // The first call wins; `reason` none for an invalidation by this end.
    void invalidate(std::optional<Error> reason, bool interrupted);
    bool isInvalidated() const;
    std::optional<Error> invalidationError() const;
    const std::string& serviceName() const noexcept { return serviceName_; }
    // True on the thread that reads this connection or on its handler queue.
    bool isConnectionThread() const;

    // For proxies and replies; any thread, never blocking.
    void sendMessage(std::uint64_t target, const Interface& interface, std::string_view selector,
                     std::vector<Value> arguments, ReplyHandler handler, std::optional<dispatch::Duration> timeout);
    void sendReply(std::uint64_t replyId, const std::vector<Slot>& slots, std::vector<Value> values);
    void sendReplyFailure(std::uint64_t replyId, const Error& failure);
    void releaseRemote(std::uint64_t target);

private:
    struct Export {
        std::shared_ptr<ExportedObject> object;
        std::shared_ptr<const Interface> interface;
    };
    struct Pending {
        std::vector<Slot> reply;
        ReplyHandler handler;
        std::shared_ptr<dispatch::ScheduledWork> timeout;
    };
    // Queued bytes: one frame, or several small ones joined so they leave in one write.
    struct OutFrame {
        std::vector<std::uint8_t> bytes;
        std::size_t offset = 0;
        std::size_t frames = 1;
    };
    enum class Enqueued { sent, queued, closed, overflow, failed };

    std::string label() const;
    Error currentFailure() const;
    std::size_t frameLimit() const noexcept;

    // Outgoing values: checks them against the slots (std::invalid_argument) and exports objects.
    std::vector<WireValue> toWire(const std::vector<Slot>& slots, std::vector<Value> values, const char* what,
                                  std::string_view selector);
    // Incoming values: checks them against the slots (FrameError::invalidData) and makes proxies.
    std::vector<Value> fromWire(const std::vector<Slot>& slots, std::vector<WireValue> values, const char* what,
                                std::string_view selector);

    // Queues a whole frame (sending at once when nothing waits); reports overflow and write failures.
    Enqueued enqueue(std::vector<std::uint8_t> frame);
    void enqueueOrInvalidate(std::vector<std::uint8_t> frame);
    void post(std::function<void()> work);

    void readLoop();
    void writeLoop();
    bool connectToService();
    void handleBody(std::vector<std::uint8_t> body);
    void dispatchMessage(Frame frame);
    void completeCall(std::uint64_t replyId, std::vector<WireValue> values, std::optional<Error> failure);
    void timeOut(std::uint64_t replyId);
    void refuse(const FrameError& error);
    void peerLost();
    void threadExited();
    void releaseObjects();

    const std::string serviceName_;
    const ConnectionOptions options_;
    const bool clientSide_;
    const std::shared_ptr<dispatch::Queue> handlerQueue_;

    std::atomic<std::thread::id> readerThread_{};

    mutable std::mutex mutex_;
    std::shared_ptr<const Interface> exportedInterface_;
    std::shared_ptr<ExportedObject> exportedObject_;
    std::shared_ptr<const Interface> remoteInterface_;
    std::function<void()> interruptionHandler_;
    std::function<void()> invalidationHandler_;
    std::unordered_map<std::uint64_t, Export> exports_;
    std::uint64_t nextExport_ = 1;
    std::map<std::uint64_t, Pending> pending_;
    std::uint64_t nextReply_ = 1;
    bool resumed_ = false;
    bool invalidated_ = false;
    bool interrupted_ = false;
    std::optional<Error> reason_;

    std::mutex sendMutex_;
    std::condition_variable writerWake_;
    int fd_ = -1;
    int threads_ = 0;
    bool writable_ = false;
    bool sendClosed_ = false;
    std::deque<OutFrame> outbox_;
    std::size_t outboxBytes_ = 0;
    std::size_t outboxFrames_ = 0;
};

// The shared reply of one received message.
class ReplyState {
public:
    ReplyState(std::shared_ptr<ConnectionCore> connection, std::uint64_t replyId, std::vector<Slot> slots)
        : connection_(std::move(connection)), replyId_(replyId), slots_(std::move(slots)) {}
    ~ReplyState();
    ReplyState(const ReplyState&) = delete;
    ReplyState& operator=(const ReplyState&) = delete;

    void send(std::vector<Value> values);

private:
    std::shared_ptr<ConnectionCore> connection_;
    std::uint64_t replyId_;
    std::vector<Slot> slots_;
    std::mutex mutex_;
    bool sent_ = false;
};

}  // namespace platform::xpc::detail
