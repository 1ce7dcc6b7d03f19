// Connections: configuration, the reading and writing threads, the outbox, message dispatch, replies
// and invalidation.
#include "ConnectionCore.hpp"

#include "ServiceFiles.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

namespace platform::xpc::detail {
namespace {

// The most one recv() takes, not a limit on frames; frameLimit() sets that.
constexpr std::size_t readChunkBytes = 64 * 1024;
// Small frames queued behind others are joined up to this size.
constexpr std::size_t joinedFrameBytes = 64 * 1024;

// Only makes the queue labels distinct. It is atomic because connections may be created on several
// threads at once.
std::atomic<std::uint64_t> nextQueueNumber{1};

// Worded to fit the mismatch messages, as in "must be an object or nil".
const char* kindName(Slot::Kind kind) {
    switch (kind) {
    case Slot::Kind::data:
        return "data";
    case Slot::Kind::object:
        return "an object";
    case Slot::Kind::error:
        return "an error";
    }
    return "?";
}

// Checked when the interface is set, because toWire() and fromWire() later pass an object slot's
// interface on to exports and proxies without looking at it.
void checkComplete(const Interface& interface) {
    if (!interface.isComplete()) {
        throw std::invalid_argument("the interface " + interface.name() + " has an object argument without an interface");
    }
}

}  // namespace

// A negative socket means the client side. This is recorded in clientSide_ because fd_ changes
// once the client has connected.
ConnectionCore::ConnectionCore(std::string serviceName, ConnectionOptions options, int socket)
    : serviceName_(std::move(serviceName)),
      options_(options),
      clientSide_(socket < 0),
      handlerQueue_(dispatch::Queue::create("platform.xpc.connection." + std::to_string(nextQueueNumber++))),
      fd_(socket) {}

// Only a core whose threads never started can still own a socket here; otherwise the last thread
// to leave has closed it and set fd_ to -1.
ConnectionCore::~ConnectionCore() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::string ConnectionCore::label() const {
    return "service \"" + serviceName_ + "\"";
}

// The same limit applies to frames read and frames sent. It is capped at what 32 bits can hold: a
// maximumMessageBytes of 5 GiB gives 4294967295, not 5 GiB plus the allowance.
std::size_t ConnectionCore::frameLimit() const noexcept {
    const std::size_t limit = options_.maximumMessageBytes + frameAllowanceBytes;
    return std::min<std::size_t>(limit, std::numeric_limits<std::uint32_t>::max());
}

void ConnectionCore::setExportedInterface(const Interface& interface) {
    checkComplete(interface);
    auto copy = std::make_shared<const Interface>(interface);
    std::lock_guard lock(mutex_);
    exportedInterface_ = std::move(copy);
}

void ConnectionCore::setExportedObject(std::shared_ptr<ExportedObject> object) {
    // Declared before the lock so that it is destroyed after the unlock. The old object's
    // destructor is application code and may call back into this connection, which would deadlock
    // under mutex_.
    std::shared_ptr<ExportedObject> previous;
    std::lock_guard lock(mutex_);
    previous = std::exchange(exportedObject_, std::move(object));
}

// Affects proxies made from now on; a proxy that exists already keeps the interface it was created
// with.
void ConnectionCore::setRemoteObjectInterface(const Interface& interface) {
    checkComplete(interface);
    auto copy = std::make_shared<const Interface>(interface);
    std::lock_guard lock(mutex_);
    remoteInterface_ = std::move(copy);
}

void ConnectionCore::setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    interruptionHandler_ = std::move(handler);
}

// invalidate() moves both handlers out and runs at most once, so a handler set after that is
// stored but not called.
void ConnectionCore::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    invalidationHandler_ = std::move(handler);
}

// The proxy holds this core strongly and uses target 0, the peer's root object. It can be made and
// used before resume(): a client's messages then wait in the outbox.
std::shared_ptr<RemoteObject> ConnectionCore::remoteObjectProxy() {
    std::shared_ptr<const Interface> interface;
    {
        std::lock_guard lock(mutex_);
        interface = remoteInterface_;
    }
    if (!interface) {
        throw std::logic_error("the connection to " + label() + " has no remote object interface");
    }
    return std::make_shared<RemoteObject>(RemoteObject::Private{}, shared_from_this(), 0, std::move(interface));
}

void ConnectionCore::resume() {
    {
        std::lock_guard lock(mutex_);
        // Repeated calls do nothing, and an invalidated connection cannot be started again.
        if (resumed_ || invalidated_) {
            return;
        }
        resumed_ = true;
    }
    {
        std::lock_guard lock(sendMutex_);
        // invalidate() may have run between the two locked blocks. It found threads_ at 0 and
        // closed the socket itself, so no thread may start now.
        if (sendClosed_) {
            return;
        }
        // Both threads are counted before either starts. Otherwise the first to leave could bring
        // the count to 0 and close the descriptor under the other.
        threads_ = 2;
        // An accepted socket is connected already; a client's becomes writable once it has connected.
        writable_ = !clientSide_;
    }
    // The threads are detached and each owns a reference, so the core cannot be destroyed while
    // one of them still runs.
    auto self = shared_from_this();
    std::thread([self] { self->readLoop(); }).detach();
    std::thread([self] { self->writeLoop(); }).detach();
}

bool ConnectionCore::isInvalidated() const {
    std::lock_guard lock(mutex_);
    return invalidated_;
}

std::optional<Error> ConnectionCore::invalidationError() const {
    std::lock_guard lock(mutex_);
    return reason_;
}

// The error given to calls that fail with the connection: interrupted_ picks the code and reason_
// the text. The last line serves a local invalidate(), which leaves no reason.
Error ConnectionCore::currentFailure() const {
    std::lock_guard lock(mutex_);
    if (reason_) {
        return makeConnectionError(interrupted_ ? ConnectionErrorCode::interrupted : ConnectionErrorCode::invalidated,
                                   reason_->localizedDescription());
    }
    return makeConnectionError(ConnectionErrorCode::invalidated, "The connection to " + label() + " was invalidated.");
}

void ConnectionCore::post(std::function<void()> work) {
    handlerQueue_->async(std::move(work));
}

// The first caller wins: later calls return at once, so the original reason stands. State is taken
// out under the locks, one after the other, and handlers run later on the queue with neither held.
// Callers must hold neither mutex_ nor sendMutex_.
void ConnectionCore::invalidate(std::optional<Error> reason, bool interrupted) {
    std::map<std::uint64_t, Pending> pending;
    std::function<void()> interruption;
    std::function<void()> invalidation;
    {
        std::lock_guard lock(mutex_);
        if (invalidated_) {
            return;
        }
        invalidated_ = true;
        interrupted_ = interrupted;
        reason_ = std::move(reason);
        // Whoever removes a call from pending_ must answer it. Swapping the map out here means
        // neither a late reply nor a timeout can answer these calls a second time.
        pending.swap(pending_);
        interruption = std::move(interruptionHandler_);
        invalidation = std::move(invalidationHandler_);
    }
    std::deque<OutFrame> dropped;
    {
        std::lock_guard lock(sendMutex_);
        sendClosed_ = true;
        dropped.swap(outbox_);
        outboxBytes_ = 0;
        outboxFrames_ = 0;
        // The shutdown wakes a reader blocked in recv() and a writer blocked in poll(). While
        // either thread runs, the descriptor stays open, since its number could otherwise be
        // reused under them; threadExited() closes it later.
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);
            if (threads_ == 0) {
                ::close(fd_);
                fd_ = -1;
            }
        }
        writerWake_.notify_all();
    }
    for (auto& [id, call] : pending) {
        if (call.timeout) {
            call.timeout->cancel();
        }
    }
    const Error failure = currentFailure();
    // The order is fixed: pending calls fail first, then the interruption handler runs if the peer
    // was lost, then the invalidation handler, and the exported objects go last.
    post([self = shared_from_this(), pending = std::move(pending), failure, interrupted,
          interruption = std::move(interruption), invalidation = std::move(invalidation)]() mutable {
        for (auto& [id, call] : pending) {
            // A handler that throws must not keep the remaining calls from getting their answer.
            try {
                call.handler({}, failure);
            } catch (...) {
            }
        }
        pending.clear();
        if (interrupted && interruption) {
            interruption();
        }
        if (invalidation) {
            invalidation();
        }
        // Dropping the handlers frees what they captured, which also breaks a cycle such as a
        // handler that holds its own Connection.
        interruption = nullptr;
        invalidation = nullptr;
        self->releaseObjects();
    });
}

void ConnectionCore::releaseObjects() {
    // The locals outlive the lock below, so the objects' destructors run without mutex_ held. An
    // object in the middle of a call survives until that call ends, because dispatchMessage()
    // holds its own reference.
    std::shared_ptr<ExportedObject> root;
    std::unordered_map<std::uint64_t, Export> exports;
    {
        std::lock_guard lock(mutex_);
        root = std::move(exportedObject_);
        exports.swap(exports_);
    }
}

// Passes interrupted as true, so both the interruption and the invalidation handler run. After a
// local invalidate() the reader also arrives here when its recv() ends, and the call then has no
// effect.
void ConnectionCore::peerLost() {
    invalidate(Error(std::string(connectionErrorDomain), static_cast<std::int64_t>(ConnectionErrorCode::interrupted),
                     "The peer closed the connection to " + label() + "."),
               true);
}

void ConnectionCore::refuse(const FrameError& error) {
    {
        // Tell the peer why, if it fits now; never wait for it.
        std::lock_guard lock(sendMutex_);
        // Any queued frame may be partly sent already, and a goodbye written now would land in the
        // middle of it. It is therefore sent only when the outbox is empty.
        if (!sendClosed_ && writable_ && outbox_.empty() && fd_ >= 0) {
            const auto goodbye = encodeGoodbye(error.description());
            [[maybe_unused]] const ssize_t sent =
                ::send(fd_, goodbye.data(), goodbye.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
    }
    invalidate(makeConnectionError(ConnectionErrorCode::invalidated,
                                   "The connection to " + label() + " was closed: " + error.description()),
               false);
}

// Each thread calls this once as its last step, without holding sendMutex_. The second one to
// leave closes the socket.
void ConnectionCore::threadExited() {
    std::lock_guard lock(sendMutex_);
    if (--threads_ == 0 && fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// Outgoing values.

std::vector<WireValue> ConnectionCore::toWire(const std::vector<Slot>& slots, std::vector<Value> values,
                                              const char* what, std::string_view selector) {
    if (values.size() != slots.size()) {
        throw std::invalid_argument(std::string(selector) + " takes " + std::to_string(slots.size()) + " " + what +
                                    ", not " + std::to_string(values.size()));
    }
    std::vector<WireValue> wire;
    wire.reserve(values.size());
    std::vector<Export> exported;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const Slot& slot = slots[i];
        Value& value = values[i];
        // A lambda, so the message is put together only when a value really fails.
        const auto mismatch = [&] {
            return std::invalid_argument(std::string(what) + " " + std::to_string(i) + " of " + std::string(selector) +
                                         " must be " + kindName(slot.kind) + (slot.optional ? " or nil" : ""));
        };
        if (isNil(value)) {
            if (!slot.optional) {
                throw mismatch();
            }
            wire.emplace_back(std::monostate{});
        } else if (slot.kind == Slot::Kind::data && std::holds_alternative<Data>(value)) {
            wire.emplace_back(std::move(std::get<Data>(value)));
        } else if (slot.kind == Slot::Kind::error && std::holds_alternative<Error>(value)) {
            wire.emplace_back(std::move(std::get<Error>(value)));
        } else if (slot.kind == Slot::Kind::object && std::holds_alternative<std::shared_ptr<ExportedObject>>(value) &&
                   std::get<std::shared_ptr<ExportedObject>>(value) != nullptr) {
            // The id 0 is a placeholder until the second pass. The slot's interface is stored with
            // the object because dispatchMessage() later checks incoming selectors against it.
            exported.push_back({std::move(std::get<std::shared_ptr<ExportedObject>>(value)), slot.interface});
            wire.emplace_back(ObjectReference{0});
        } else {
            throw mismatch();
        }
    }
    if (!exported.empty()) {
        // References stand in wire in the same order as in exported, so next pairs them up. With
        // nextExport_ at 7, the values (data, object, object) get the ids 7 and 8. The same object
        // passed twice gets two ids, each released on its own.
        std::lock_guard lock(mutex_);
        std::size_t next = 0;
        for (auto& value : wire) {
            if (auto* reference = std::get_if<ObjectReference>(&value)) {
                reference->id = nextExport_++;
                exports_.emplace(reference->id, std::move(exported[next++]));
            }
        }
    }
    return wire;
}

// The counterpart of toWire() for values from the peer. A wrong count or kind is a FrameError
// here, which readLoop() turns into the end of the connection.
std::vector<Value> ConnectionCore::fromWire(const std::vector<Slot>& slots, std::vector<WireValue> values,
                                            const char* what, std::string_view selector) {
    if (values.size() != slots.size()) {
        throw FrameError::invalidData(std::string(selector) + " takes " + std::to_string(slots.size()) + " " + what +
                                      ", not " + std::to_string(values.size()));
    }
    std::vector<Value> result;
    result.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const Slot& slot = slots[i];
        WireValue& value = values[i];
        // A nil in a slot that is not optional matches none of the branches and ends in the error
        // below.
        if (std::holds_alternative<std::monostate>(value) && slot.optional) {
            result.emplace_back(std::monostate{});
        } else if (slot.kind == Slot::Kind::data && std::holds_alternative<Data>(value)) {
            result.emplace_back(std::move(std::get<Data>(value)));
        } else if (slot.kind == Slot::Kind::error && std::holds_alternative<Error>(value)) {
            result.emplace_back(std::move(std::get<Error>(value)));
        } else if (slot.kind == Slot::Kind::object && std::holds_alternative<ObjectReference>(value)) {
            // The proxy's destructor releases the id at the peer. If a later value is rejected,
            // the proxies already in result are destroyed and so give their objects back.
            result.emplace_back(std::make_shared<RemoteObject>(RemoteObject::Private{}, shared_from_this(),
                                                               std::get<ObjectReference>(value).id, slot.interface));
        } else {
            throw FrameError::invalidData(std::string(what) + " " + std::to_string(i) + " of " + std::string(selector) +
                                          " is not " + kindName(slot.kind) + (slot.optional ? " or nil" : ""));
        }
    }
    return result;
}

// Sending.

ConnectionCore::Enqueued ConnectionCore::enqueue(std::vector<std::uint8_t> frame) {
    std::lock_guard lock(sendMutex_);
    if (sendClosed_) {
        return Enqueued::closed;
    }
    if (writable_ && outbox_.empty()) {
        std::size_t offset = 0;
        while (offset < frame.size()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
            // could end the process.
            const ssize_t sent = ::send(fd_, frame.data() + offset, frame.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent > 0) {
                offset += static_cast<std::size_t>(sent);
            } else if (sent < 0 && errno == EINTR) {
                continue;
            } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            } else {
                return Enqueued::failed;
            }
        }
        if (offset == frame.size()) {
            return Enqueued::sent;
        }
        // The whole size is counted although part has gone, because writeLoop() subtracts the
        // whole size once the entry is done. A frame of 100000 bytes with 30000 sent counts as
        // 100000 and is queued with offset 30000.
        outboxBytes_ += frame.size();
        outboxFrames_ += 1;
        outbox_.push_back({std::move(frame), offset, 1});
        writerWake_.notify_one();
        return Enqueued::queued;
    }
    // The backlog decides, not the newcomer: a large legal frame still fits behind a few small ones.
    if (!outbox_.empty() && (outboxBytes_ >= options_.outboxBytes || outboxFrames_ >= options_.outboxFrames)) {
        return Enqueued::overflow;
    }
    outboxBytes_ += frame.size();
    outboxFrames_ += 1;
    // For example, 60000 queued bytes and a frame of 5000 make 65000, within 65536, so they are
    // joined; a frame of 6000 gets an entry of its own. The frames count lets the writer subtract
    // the right number of messages later.
    if (!outbox_.empty() && outbox_.back().bytes.size() + frame.size() <= joinedFrameBytes) {
        auto& back = outbox_.back();
        back.bytes.insert(back.bytes.end(), frame.begin(), frame.end());
        back.frames += 1;
    } else {
        outbox_.push_back({std::move(frame), 0, 1});
    }
    writerWake_.notify_one();
    return Enqueued::queued;
}

// A full outbox ends the connection instead of blocking the sender or dropping single messages. By
// the time the result is examined enqueue() has released sendMutex_, which invalidate() needs to
// take. A closed connection needs nothing more: the frame is dropped.
void ConnectionCore::enqueueOrInvalidate(std::vector<std::uint8_t> frame) {
    switch (enqueue(std::move(frame))) {
    case Enqueued::overflow:
        invalidate(makeConnectionError(ConnectionErrorCode::invalidated,
                                       "The peer of " + label() + " stopped reading: its outbox of " +
                                           std::to_string(options_.outboxBytes) + " bytes and " +
                                           std::to_string(options_.outboxFrames) + " messages is full."),
                   false);
        break;
    case Enqueued::failed:
        peerLost();
        break;
    default:
        break;
    }
}

// Misuse by the caller, such as an unknown selector or wrong arguments, throws. Failures of the
// connection go to the handler instead, and a one-way message is then dropped silently.
void ConnectionCore::sendMessage(std::uint64_t target, const Interface& interface, std::string_view selector,
                                 std::vector<Value> arguments, ReplyHandler handler,
                                 std::optional<dispatch::Duration> timeout) {
    const Method* method = interface.method(selector);
    if (method == nullptr) {
        throw std::invalid_argument("the interface " + interface.name() + " has no method " + std::string(selector));
    }
    if (method->reply.has_value() != static_cast<bool>(handler)) {
        throw std::invalid_argument(std::string(selector) + (method->reply ? " needs a reply handler" : " is one-way"));
    }
    auto wire = toWire(method->arguments, std::move(arguments), "arguments", selector);
    // Reply id 0 means one-way on the wire. For a call with a handler it also records that the
    // connection was found invalidated.
    std::uint64_t replyId = 0;
    if (handler) {
        std::lock_guard lock(mutex_);
        if (!invalidated_) {
            // The id is reserved first because the encoded frame contains it; the encoding itself
            // then runs without the lock.
            replyId = nextReply_++;
        }
    }
    if (handler && replyId == 0) {
        post([handler = std::move(handler), failure = currentFailure()] { handler({}, failure); });
        return;
    }
    auto frame = encodeMessage(target, replyId, selector, wire);
    // The frame now holds the contents, so the wire values need not take up memory while it is
    // sent.
    wire.clear();
    // A message that is too large fails alone: nothing is sent and the connection stays usable.
    if (frame.size() - frameHeaderBytes > frameLimit()) {
        if (handler) {
            post([handler = std::move(handler), size = frame.size() - frameHeaderBytes, limit = frameLimit()] {
                handler({}, makeConnectionError(ConnectionErrorCode::tooLarge,
                                                "The message of " + std::to_string(size) +
                                                    " bytes exceeds the connection's limit of " +
                                                    std::to_string(limit) + " bytes."));
            });
        }
        return;
    }
    // The call must be registered before its frame is sent. A fast reply would otherwise find no
    // entry and be ignored as late.
    if (handler) {
        std::lock_guard lock(mutex_);
        // Checked again because the connection may have been invalidated during encoding. pending_
        // has been emptied by then, and a call added now would wait forever.
        if (invalidated_) {
            replyId = 0;
        } else {
            Pending call{*method->reply, std::move(handler), nullptr};
            if (timeout) {
                // A weak reference, so a long timeout does not keep a finished connection alive.
                // Even a timeout of zero finds its entry, because timeOut() needs mutex_, which is
                // held until the call is in pending_.
                std::weak_ptr<ConnectionCore> weak = weak_from_this();
                call.timeout = dispatch::scheduleAt(dispatch::Time::now() + *timeout, handlerQueue_, [weak, replyId] {
                    if (auto self = weak.lock()) {
                        self->timeOut(replyId);
                    }
                });
            }
            pending_.emplace(replyId, std::move(call));
        }
    }
    if (handler && replyId == 0) {
        // Invalidated meanwhile: the call was never registered, so it fails here.
        post([handler = std::move(handler), failure = currentFailure()] { handler({}, failure); });
        return;
    }
    enqueueOrInvalidate(std::move(frame));
}

// Values that do not fit the slots throw invalid_argument to the code that called the Reply,
// before anything is sent.
void ConnectionCore::sendReply(std::uint64_t replyId, const std::vector<Slot>& slots, std::vector<Value> values) {
    auto wire = toWire(slots, std::move(values), "reply values", "the reply");
    auto frame = encodeReply(replyId, wire);
    wire.clear();
    if (frame.size() - frameHeaderBytes > frameLimit()) {
        // The peer still waits for this id, so a reply that is too large is replaced by a failure
        // and not just dropped.
        sendReplyFailure(replyId, makeConnectionError(ConnectionErrorCode::tooLarge,
                                                      "The reply of " + std::to_string(frame.size() - frameHeaderBytes) +
                                                          " bytes exceeds the connection's limit of " +
                                                          std::to_string(frameLimit()) + " bytes."));
        return;
    }
    enqueueOrInvalidate(std::move(frame));
}

void ConnectionCore::sendReplyFailure(std::uint64_t replyId, const Error& failure) {
    enqueueOrInvalidate(encodeReplyFailure(replyId, failure));
}

void ConnectionCore::releaseRemote(std::uint64_t target) {
    if (!isInvalidated()) {
        enqueueOrInvalidate(encodeRelease(target));
    }
}

// Runs on the handler queue. Finding the entry gone means that a reply or an invalidation has
// already taken the call, and so its answer.
void ConnectionCore::timeOut(std::uint64_t replyId) {
    ReplyHandler handler;
    {
        std::lock_guard lock(mutex_);
        const auto found = pending_.find(replyId);
        if (found == pending_.end()) {
            return;
        }
        handler = std::move(found->second.handler);
        pending_.erase(found);
    }
    // The handler runs after mutex_ is released, since it may well send another message on this
    // connection.
    try {
        handler({}, makeConnectionError(ConnectionErrorCode::replyTimedOut,
                                        "The reply from " + label() + " did not come in time."));
    } catch (...) {
    }
}

// The threads.

bool ConnectionCore::connectToService() {
    std::string problem;
    int fd = -1;
    try {
        const auto directory = ServiceDirectoryHandle::open(false);
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            problem = std::string("socket: ") + std::strerror(errno);
        } else {
            const sockaddr_un address = directory->socketAddress(serviceName_);
            int result;
            // A signal may interrupt connect() before it finishes, so it is tried again.
            do {
                result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            } while (result != 0 && errno == EINTR);
            if (result != 0) {
                problem = errno == ENOENT         ? "no listener has published it"
                          : errno == ECONNREFUSED ? "no listener accepts its connections"
                                                  : std::string("connect: ") + std::strerror(errno);
            }
        }
    } catch (const ServiceError& error) {
        problem = error.description();
    }
    if (problem.empty()) {
        std::lock_guard lock(sendMutex_);
        // invalidate() may have run during the connect, when fd_ was not yet set and it had
        // nothing to shut down. The new socket is then closed here, and no second invalidation is
        // needed because problem is empty.
        if (!sendClosed_) {
            fd_ = fd;
            writable_ = true;
            // Wakes the writer for messages that were queued before the socket was ready.
            writerWake_.notify_all();
            return true;
        }
    }
    if (fd >= 0) {
        ::close(fd);
    }
    if (!problem.empty()) {
        invalidate(makeConnectionError(ConnectionErrorCode::invalidated,
                                       "The " + label() + " is not available: " + problem + "."),
                   false);
    }
    return false;
}

// True on the two threads that complete calls: the reader for replies, the handler queue for
// timeouts and connection failures.
bool ConnectionCore::isConnectionThread() const {
    return readerThread_.load() == std::this_thread::get_id() || handlerQueue_->isCurrent();
}

void ConnectionCore::readLoop() {
    readerThread_ = std::this_thread::get_id();
    if (clientSide_ && !connectToService()) {
        // The writer was counted and started too, so this thread must sign off even though it read
        // nothing.
        threadExited();
        return;
    }
    FrameReader reader(frameLimit());
    std::vector<std::uint8_t> buffer(readChunkBytes);
    while (!isInvalidated()) {
        // Blocks without any lock. The descriptor stays valid because this thread is still counted
        // in threads_, and the shutdown in invalidate() ends the wait.
        const ssize_t received = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (received < 0 && errno == EINTR) {
            continue;
        }
        try {
            if (received <= 0) {
                if (received == 0) {
                    // An orderly end first goes through finish(), inside the try: a FrameError
                    // from it leads to refuse(), otherwise the loss counts as an interruption.
                    reader.finish();
                }
                peerLost();
                break;
            }
            reader.feed(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(received)),
                        [this](std::vector<std::uint8_t>&& body) {
                            // One read can complete several frames. If handling one of them ends
                            // the connection, those after it are ignored.
                            if (!isInvalidated()) {
                                handleBody(std::move(body));
                            }
                        });
        } catch (const FrameError& error) {
            refuse(error);
            break;
        }
    }
    threadExited();
}

// Sends what enqueue() could not send at once. The lock is held while sending and given up only
// while waiting, so direct sends and queued ones cannot mix.
void ConnectionCore::writeLoop() {
    std::unique_lock lock(sendMutex_);
    while (true) {
        writerWake_.wait(lock, [this] { return sendClosed_ || (writable_ && !outbox_.empty()); });
        if (sendClosed_) {
            break;
        }
        // Looked up again on every round: while poll() waits unlocked, enqueue() may append to
        // this entry and move its bytes, or invalidate() may empty the outbox.
        OutFrame& front = outbox_.front();
        const int fd = fd_;
        const ssize_t sent =
            ::send(fd, front.bytes.data() + front.offset, front.bytes.size() - front.offset, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            front.offset += static_cast<std::size_t>(sent);
            if (front.offset == front.bytes.size()) {
                // Takes off exactly what enqueue() added for this entry, including all frames
                // joined into it.
                outboxBytes_ -= front.bytes.size();
                outboxFrames_ -= front.frames;
                outbox_.pop_front();
            }
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Waiting without the lock lets others queue frames and lets invalidate() shut the
            // socket down, which ends the poll. The next round then sees sendClosed_.
            lock.unlock();
            pollfd writable{fd, POLLOUT, 0};
            ::poll(&writable, 1, -1);
            lock.lock();
            continue;
        }
        // peerLost() takes sendMutex_ itself through invalidate(), so it must not be held here. It
        // is taken again because the code after the loop unlocks it.
        lock.unlock();
        peerLost();
        lock.lock();
        break;
    }
    lock.unlock();
    threadExited();
}

// Receiving.

void ConnectionCore::handleBody(std::vector<std::uint8_t> body) {
    Frame frame = parseFrameBody(body);
    // Frees the raw bytes before application code runs, which may take long.
    body = {};
    switch (frame.kind) {
    case FrameKind::message:
        dispatchMessage(std::move(frame));
        break;
    case FrameKind::reply:
        completeCall(frame.replyId, std::move(frame.values), std::nullopt);
        break;
    case FrameKind::replyFailure:
        completeCall(frame.replyId, {}, std::move(frame.failure));
        break;
    case FrameKind::release: {
        // Declared before the lock so that the object's destructor runs after the unlock.
        Export released;
        std::lock_guard lock(mutex_);
        const auto found = exports_.find(frame.object);
        if (found == exports_.end()) {
            throw FrameError::invalidData("a release of the unknown object " + std::to_string(frame.object));
        }
        released = std::move(found->second);
        exports_.erase(found);
        break;
    }
    case FrameKind::goodbye:
        invalidate(makeConnectionError(ConnectionErrorCode::invalidated,
                                       "The peer closed the connection to " + label() + ": " + frame.text),
                   false);
        break;
    }
}

// The exported method runs right here on the reading thread. Messages therefore arrive in order,
// but a slow method holds back every later frame, replies included.
void ConnectionCore::dispatchMessage(Frame frame) {
    std::shared_ptr<ExportedObject> object;
    std::shared_ptr<const Interface> interface;
    {
        // The copied pointers keep the object and its interface alive during the call, even if
        // they are replaced or released meanwhile.
        std::lock_guard lock(mutex_);
        if (frame.target == 0) {
            object = exportedObject_;
            interface = exportedInterface_;
        } else if (const auto found = exports_.find(frame.target); found != exports_.end()) {
            object = found->second.object;
            interface = found->second.interface;
        }
    }
    if (!object || !interface) {
        throw FrameError::invalidData(frame.target == 0 ? std::string("a message to a connection that exports nothing")
                                                        : "a message to the unknown object " +
                                                              std::to_string(frame.target));
    }
    const Method* method = interface->method(frame.selector);
    if (method == nullptr) {
        throw FrameError::invalidData("the selector \"" + frame.selector + "\" is not in the interface " +
                                      interface->name());
    }
    // Both directions count: a replying method without an id could not be answered, and an id on a
    // one-way method would leave the peer waiting.
    if (method->reply.has_value() != (frame.replyId != 0)) {
        throw FrameError::invalidData(frame.selector + (method->reply ? " sent without a reply id" : " sent with a reply id"));
    }
    auto arguments = fromWire(method->arguments, std::move(frame.values), "argument", frame.selector);
    Reply reply;
    if (method->reply) {
        reply = Reply(std::make_shared<ReplyState>(shared_from_this(), frame.replyId, *method->reply));
    }
    Invocation invocation(std::move(frame.selector), std::move(arguments));
    try {
        object->invoke(invocation, std::move(reply));
    } catch (...) {
        // The message is dropped; an unsent reply tells the caller so.
    }
}

// Called on the reading thread, where the handler also runs, after mutex_ is released.
void ConnectionCore::completeCall(std::uint64_t replyId, std::vector<WireValue> values, std::optional<Error> failure) {
    Pending call;
    {
        std::lock_guard lock(mutex_);
        const auto found = pending_.find(replyId);
        if (found == pending_.end()) {
            // With nextReply_ at 8, an answer to 5 without an entry belongs to an earlier call and
            // is ignored. An answer to 8 names a call never made and ends the connection.
            if (replyId < nextReply_) {
                // A call that timed out (or failed to send) is answered late: nothing waits for it.
                return;
            }
            throw FrameError::unexpectedReply(replyId);
        }
        call = std::move(found->second);
        pending_.erase(found);
    }
    if (call.timeout) {
        call.timeout->cancel();
    }
    std::vector<Value> converted;
    if (!failure) {
        // The entry has already left pending_, where invalidate() could no longer find it, so the
        // handler is posted from here before the error goes on to readLoop().
        try {
            converted = fromWire(call.reply, std::move(values), "reply value", "the reply");
        } catch (const FrameError& error) {
            // The call is answered by the invalidation that follows, like any other pending call.
            post([handler = std::move(call.handler),
                  failure = makeConnectionError(ConnectionErrorCode::invalidated,
                                                "The connection to " + label() + " was closed: " +
                                                    error.description())] { handler({}, failure); });
            throw;
        }
    }
    try {
        call.handler(std::move(converted), std::move(failure));
    } catch (...) {
    }
}

// Runs when the last holder of this state lets go, also after the method threw. Without the
// failure sent here, a caller that set no timeout would wait until the connection ends.
ReplyState::~ReplyState() {
    std::lock_guard lock(mutex_);
    if (!sent_) {
        connection_->sendReplyFailure(replyId_, makeConnectionError(ConnectionErrorCode::noReply,
                                                                    "The remote method ended without replying."));
    }
}

// The first reply wins and later ones are ignored. The lock also covers two threads replying at
// once.
void ReplyState::send(std::vector<Value> values) {
    std::lock_guard lock(mutex_);
    if (sent_) {
        return;
    }
    connection_->sendReply(replyId_, slots_, std::move(values));
    // Set only after sendReply() returns. If it throws over wrong values, the method can still
    // send a correct reply, or the destructor reports that none came.
    sent_ = true;
}

}  // namespace platform::xpc::detail
