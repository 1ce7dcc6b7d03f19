// EngineControlClient: the engine's XPC interfaces on one client connection, the protocol's codecs on
// both ways, and every failure turned into an EngineControlError.
#include <BrumeCtl/EngineControlClient.hpp>

#include <Control/EngineXPCInterfaces.hpp>

#include <XPC/Connection.hpp>
#include <XPC/Error.hpp>
#include <XPC/ExportedObject.hpp>
#include <XPC/RemoteObject.hpp>

#include <atomic>
#include <exception>
#include <string_view>
#include <utility>

namespace brume {

namespace xpc = platform::xpc;

namespace {

// What the connection's handlers share with the client; held by them, so it holds nothing of theirs.
struct Lifecycle {
    // Set by close() or by the invalidation handler, whichever comes first. Once true, call()
    // refuses new work and the disconnected callback can no longer start.
    std::atomic<bool> closed{false};
    std::function<void()> disconnected;
};

// Maps failures of the connection itself; errors the engine puts in a reply go through errorOf
// instead. Anything other than a timeout or an oversized message counts as disconnected.
EngineControlError failureOf(const xpc::Error& failure) {
    if (xpc::isConnectionError(failure, xpc::ConnectionErrorCode::replyTimedOut)) {
        return EngineControlError::from(EngineProtocolError::timeout());
    }
    if (xpc::isConnectionError(failure, xpc::ConnectionErrorCode::tooLarge)) {
        return EngineControlError::from(EngineProtocolError::payloadTooLarge());
    }
    return EngineControlError::from(EngineProtocolError::disconnected());
}

// Keeps the engine's domain, code and description unchanged, so the caller can still recognise a
// protocol case.
EngineControlError errorOf(const xpc::Error& error) {
    return EngineControlError(error.domain(), error.code(), error.localizedDescription());
}

// An event envelope from the engine's bytes; what cannot be read becomes the client's error.
EngineEventEnvelope readEnvelope(const xpc::Data& data) {
    // Shared by send and EventSink, so both report unreadable bytes as the same kind of error.
    try {
        return EngineEventEnvelope::fromJsonBytes(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    } catch (const EngineProtocolError& error) {
        throw EngineControlError::unreadableMessage(error.description());
    } catch (const std::exception& error) {
        throw EngineControlError::unreadableMessage(error.what());
    }
}

// The client's EngineXPCEventSinkProtocol object for one subscription.
class EventSink : public xpc::ExportedObject {
public:
    EventSink(std::function<void(const EngineEventEnvelope&)> onEvent,
              std::function<void(const EngineControlError&)> onUnreadable)
        : onEvent_(std::move(onEvent)), onUnreadable_(std::move(onUnreadable)) {}

    // Runs on a connection thread for each event and sends no answer. An argument that is not data
    // is dropped without reaching either handler.
    void invoke(xpc::Invocation& invocation, xpc::Reply) override {
        const auto* data = std::get_if<xpc::Data>(&invocation.arguments().at(0));
        if (data == nullptr) {
            return;
        }
        // Declared outside the try so that onEvent runs after it: an EngineControlError thrown by
        // the handler itself is not mistaken for an unreadable event.
        std::optional<EngineEventEnvelope> envelope;
        try {
            envelope.emplace(readEnvelope(*data));
        } catch (const EngineControlError& error) {
            if (onUnreadable_) {
                onUnreadable_(error);
            }
            return;
        }
        if (onEvent_) {
            onEvent_(*envelope);
        }
    }

private:
    std::function<void(const EngineEventEnvelope&)> onEvent_;
    std::function<void(const EngineControlError&)> onUnreadable_;
};

}  // namespace

struct EngineControlClient::State {
    std::shared_ptr<Lifecycle> lifecycle = std::make_shared<Lifecycle>();
    std::shared_ptr<xpc::Connection> connection;
    std::shared_ptr<xpc::RemoteObject> proxy;

    // The reply's values, or throws.
    std::vector<xpc::Value> call(std::string_view selector, xpc::Value argument, Timeout timeout) {
        // Answers from the flag without touching the connection. If the connection ends after this
        // check, invokeAndWait reports it and failureOf translates it.
        if (lifecycle->closed.load()) {
            throw EngineControlError::from(EngineProtocolError::disconnected());
        }
        auto result = proxy->invokeAndWait(selector, {std::move(argument)}, timeout);
        if (result.failure) {
            throw failureOf(*result.failure);
        }
        return std::move(result.values);
    }
};

EngineControlClient::EngineControlClient(std::function<void()> disconnected)
    : EngineControlClient(std::string(engineMachServiceName), std::move(disconnected)) {}

EngineControlClient::EngineControlClient(std::string serviceName, std::function<void()> disconnected)
    : state_(std::make_shared<State>()) {
    // Callback, interface and invalidation handler are all set before resume(), because the
    // connection may fail as soon as it starts.
    state_->lifecycle->disconnected = std::move(disconnected);
    state_->connection = xpc::Connection::create(std::move(serviceName), engineXPCConnectionOptions());
    state_->connection->setRemoteObjectInterface(engineXPCServiceInterface());
    // Captures the lifecycle and not State: State owns the connection, which holds this handler,
    // so capturing State would form a cycle and keep both alive.
    state_->connection->setInvalidationHandler([lifecycle = state_->lifecycle] {
        // exchange returns the previous value. After close() it is true and nothing is called; on
        // an unexpected end it is false, so the callback runs once and later calls fail at once.
        if (!lifecycle->closed.exchange(true) && lifecycle->disconnected) {
            lifecycle->disconnected();
        }
    });
    state_->connection->resume();
    state_->proxy = state_->connection->remoteObjectProxy();
}

EngineControlClient::~EngineControlClient() { close(); }

EngineEventEnvelope EngineControlClient::send(const EngineCommandEnvelope& command, Timeout timeout) {
    std::string bytes;
    // Encoding comes first, so a command that cannot be written throws before anything is sent.
    try {
        bytes = command.toJsonBytes();
    } catch (const EngineProtocolError& error) {
        throw EngineControlError::from(error);
    }
    const auto values = state_->call(EngineXPCSelectors::send, xpc::Data(bytes.begin(), bytes.end()), timeout);
    // The reply carries the event at index 0 and the error at index 1. The error is tested first,
    // so it wins if both are present.
    if (const auto* error = std::get_if<xpc::Error>(&values.at(1))) {
        throw errorOf(*error);
    }
    const auto* data = std::get_if<xpc::Data>(&values.at(0));
    if (data == nullptr) {
        throw EngineControlError::unreadableMessage("a reply with neither an event nor an error");
    }
    return readEnvelope(*data);
}

void EngineControlClient::subscribe(std::function<void(const EngineEventEnvelope&)> onEvent,
                                    std::function<void(const EngineControlError&)> onUnreadable, Timeout timeout) {
    auto sink = std::make_shared<EventSink>(std::move(onEvent), std::move(onUnreadable));
    // The sink is handed over with the call and the client keeps no reference to it. This reply
    // has a single value, so the error sits at index 0, not 1 as in send.
    const auto values = state_->call(EngineXPCSelectors::subscribe, std::shared_ptr<xpc::ExportedObject>(std::move(sink)),
                                     timeout);
    if (const auto* error = std::get_if<xpc::Error>(&values.at(0))) {
        throw errorOf(*error);
    }
}

void EngineControlClient::close() {
    // The flag goes up before invalidate(). In the other order the invalidation handler could find
    // it still false and report a deliberate close as a lost connection.
    state_->lifecycle->closed.store(true);
    state_->connection->invalidate();
}

}  // namespace brume

namespace brume {

std::optional<std::string> EngineControlClient::disconnectionReason() const {
    // Asks the connection, since the closed flag is true after either kind of ending and cannot
    // tell them apart.
    if (const auto reason = state_->connection->invalidationError()) {
        return reason->localizedDescription();
    }
    return std::nullopt;
}

}  // namespace brume
