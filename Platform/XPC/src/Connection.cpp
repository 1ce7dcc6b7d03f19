// The public faces of a connection: Connection, RemoteObject and Reply forward to the shared core.
#include <XPC/Connection.hpp>

#include "ConnectionCore.hpp"
#include "ServiceFiles.hpp"

#include <Dispatch/Semaphore.hpp>

#include <chrono>
#include <thread>

namespace platform::xpc {

// The name is checked before a core is built for it. The socket value -1 marks the core as the
// client side, and nothing connects here: the core's reading thread does that after resume().
std::shared_ptr<Connection> Connection::create(std::string serviceName, ConnectionOptions options) {
    detail::checkServiceName(serviceName);
    auto core = std::make_shared<detail::ConnectionCore>(std::move(serviceName), options, -1);
    return std::make_shared<Connection>(std::move(core));
}

Connection::Connection(std::shared_ptr<detail::ConnectionCore> core) : core_(std::move(core)) {}

// The destructor does not invalidate. Once resumed, the core's two threads keep it alive, so the
// connection goes on until invalidate() is called or the peer ends it.
Connection::~Connection() = default;

void Connection::setExportedInterface(const Interface& interface) {
    core_->setExportedInterface(interface);
}

void Connection::setExportedObject(std::shared_ptr<ExportedObject> object) {
    core_->setExportedObject(std::move(object));
}

void Connection::setRemoteObjectInterface(const Interface& interface) {
    core_->setRemoteObjectInterface(interface);
}

void Connection::setInterruptionHandler(std::function<void()> handler) {
    core_->setInterruptionHandler(std::move(handler));
}

void Connection::setInvalidationHandler(std::function<void()> handler) {
    core_->setInvalidationHandler(std::move(handler));
}

std::shared_ptr<RemoteObject> Connection::remoteObjectProxy() {
    return core_->remoteObjectProxy();
}

void Connection::resume() {
    core_->resume();
}

// Passes no reason, so invalidationError() stays empty after a local invalidation, just as on a
// live connection; isInvalidated() tells the two apart.
void Connection::invalidate() {
    core_->invalidate(std::nullopt, false);
}

bool Connection::isInvalidated() const {
    return core_->isInvalidated();
}

std::optional<Error> Connection::invalidationError() const {
    return core_->invalidationError();
}

const std::string& Connection::serviceName() const noexcept {
    return core_->serviceName();
}

RemoteObject::RemoteObject(Private, std::shared_ptr<detail::ConnectionCore> connection, std::uint64_t target,
                           std::shared_ptr<const Interface> interface)
    : connection_(std::move(connection)), target_(target), interface_(std::move(interface)) {}

// Target 0 is the object the peer set with setExportedObject(), which has no entry in its export
// table. A release for it would be an unknown object to the peer, which closes the connection over
// that.
RemoteObject::~RemoteObject() {
    if (target_ != 0) {
        connection_->releaseRemote(target_);
    }
}

void RemoteObject::invoke(std::string_view selector, std::vector<Value> arguments) {
    connection_->sendMessage(target_, *interface_, selector, std::move(arguments), nullptr, std::nullopt);
}

void RemoteObject::invoke(std::string_view selector, std::vector<Value> arguments, ReplyHandler handler,
                          std::optional<dispatch::Duration> timeout) {
    // sendMessage() takes an empty handler to mean a one-way call, so without this check a one-way
    // selector would be sent and the caller's mistake would go unnoticed.
    if (!handler) {
        throw std::invalid_argument(std::string(selector) + " needs a reply handler");
    }
    connection_->sendMessage(target_, *interface_, selector, std::move(arguments), std::move(handler), timeout);
}

ReplyResult RemoteObject::invokeAndWait(std::string_view selector, std::vector<Value> arguments,
                                        std::optional<dispatch::Duration> timeout) {
    // Replies are handled on the reading thread, timeouts and connection failures on the handler
    // queue. Blocking either one could hold up the very call that ends the wait.
    if (connection_->isConnectionThread()) {
        throw std::logic_error("invokeAndWait on the connection's own thread would never see its reply");
    }
    struct Waiting {
        std::atomic<bool> done{false};
        ReplyResult result;
        dispatch::Semaphore answered;
    };
    // Shared with the handler because the spinning caller may see done and return while the
    // handler is still about to call signal().
    auto waiting = std::make_shared<Waiting>();
    invoke(selector, std::move(arguments),
           [waiting](std::vector<Value> values, std::optional<Error> failure) {
               waiting->result = {std::move(values), std::move(failure)};
               waiting->done.store(true, std::memory_order_release);
               waiting->answered.signal();
           },
           timeout);
    // A reply usually comes within tens of microseconds; waking a sleeping thread costs about as much.
    const auto spinUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    while (!waiting->done.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < spinUntil) {
        std::this_thread::yield();
    }
    if (!waiting->done.load(std::memory_order_acquire)) {
        waiting->answered.wait();
    }
    // Both ways here order this read after the handler's write: the acquire load of done pairs
    // with its release store, and wait() returns after signal().
    return std::move(waiting->result);
}

void Reply::operator()(std::vector<Value> values) const {
    // A one-way method is handed a Reply without state, so calling it does nothing.
    if (state_) {
        state_->send(std::move(values));
    }
}

}  // namespace platform::xpc
