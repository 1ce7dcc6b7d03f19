// EngineXPCBridge: command decoding, the reply forms of the XPC road, and the connection's single sink.
#include <Control/EngineXPCBridge.hpp>

#include <Control/EngineReplyForm.hpp>
#include <Control/EngineXPCInterfaces.hpp>
#include <Control/EventSinkBox.hpp>

#include <Protocol/EngineProtocolError.hpp>

#include <XPC/Error.hpp>

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace brume {

namespace xpc = platform::xpc;

namespace {

// send:reply: answers data and an error, one of them nil.
void replyError(const xpc::Reply& reply, xpc::Error error) { reply({std::monostate{}, std::move(error)}); }

// A service error is rebuilt from its domain, code and description. The remaining case is read
// with std::get, which throws if the variant holds neither type, so a new alternative in
// EngineReplyError needs its own branch here.
xpc::Error errorObject(const EngineReplyError& error) {
    if (const auto* service = std::get_if<EngineServiceError>(&error)) {
        return xpc::Error(std::string(EngineServiceError::domain), EngineServiceError::code, service->localizedDescription);
    }
    return xpc::bridgeError(std::get<EngineProtocolError>(error));
}

// Relies on xpcReply filling exactly one side: without an error, data is dereferenced unchecked.
// The bytes are copied into an xpc::Data, so the reply doesn't depend on converted afterwards.
void replyOutcome(const xpc::Reply& reply, const EngineCommandOutcome& outcome) {
    EngineXPCReply converted = xpcReply(outcome);
    if (converted.error) {
        replyError(reply, errorObject(*converted.error));
    } else {
        reply({xpc::Data(converted.data->begin(), converted.data->end()), std::monostate{}});
    }
}

}  // namespace

EngineXPCBridge::EngineXPCBridge(std::shared_ptr<EngineEndpointService> service) : service_(std::move(service)) {}

// Covers a bridge that goes away with its sink still registered. After connectionEnded() the
// identifier is already empty, so the same sink is not removed twice. The identifier is taken
// under the lock, but the service is called once the lock is released.
EngineXPCBridge::~EngineXPCBridge() {
    std::optional<UUID> identifier;
    {
        std::lock_guard lock(sinkLock_);
        identifier = std::exchange(sinkIdentifier_, std::nullopt);
    }
    if (identifier) {
        service_->removeSink(*identifier);
    }
}

void EngineXPCBridge::invoke(xpc::Invocation& invocation, xpc::Reply reply) {
    auto& arguments = invocation.arguments();
    if (invocation.selector() == EngineXPCSelectors::send) {
        if (const auto* data = std::get_if<xpc::Data>(&arguments.at(0))) {
            send(*data, std::move(reply));
        }
    } else if (invocation.selector() == EngineXPCSelectors::subscribe) {
        // The pointer is non-const so that the remote object can be moved out of the invocation
        // instead of shared with it.
        if (auto* sink = std::get_if<std::shared_ptr<xpc::RemoteObject>>(&arguments.at(0))) {
            subscribe(std::move(*sink), std::move(reply));
        }
    }
}

void EngineXPCBridge::send(const xpc::Data& data, xpc::Reply reply) {
    std::optional<EngineCommandEnvelope> envelope;
    try {
        envelope.emplace(EngineCommandEnvelope::fromJsonBytes(
            std::string_view(reinterpret_cast<const char*>(data.data()), data.size())));
    } catch (const EngineProtocolError& error) {
        replyError(reply, xpc::bridgeError(error));
        return;
    } catch (...) {
        // Other failures are answered as a malformed payload, so the client still gets its reply
        // and no exception leaves through the XPC call.
        replyError(reply, xpc::bridgeError(EngineProtocolError::malformedPayload()));
        return;
    }
    // The reply moves into the callback and is answered when the service reports the outcome. The
    // callback captures no bridge, so a pending command does not prolong the bridge's life.
    service_->send(std::move(*envelope),
                   [reply = std::move(reply)](EngineCommandOutcome outcome) { replyOutcome(reply, outcome); });
}

// A connection has one sink. The old one is removed before the new one is added, which frees its
// slot first; if addSink then refuses, the client is left with none. The whole exchange holds
// sinkLock_, so connectionEnded() either finds the new identifier to remove or has already set
// ended_. The replies go out after the lock is released.
void EngineXPCBridge::subscribe(std::shared_ptr<xpc::RemoteObject> sink, xpc::Reply reply) {
    std::optional<UUID> identifier;
    bool ended;
    {
        std::lock_guard lock(sinkLock_);
        if (sinkIdentifier_) {
            service_->removeSink(*sinkIdentifier_);
            sinkIdentifier_.reset();
        }
        ended = ended_;
        if (!ended) {
            auto box = EventSinkBox::create([sink = std::move(sink)](std::string bytes) {
                sink->invoke(EngineXPCSelectors::deliver, {xpc::Data(bytes.begin(), bytes.end())});
            });
            // The handler holds a shared reference to its box, so the box outlives this scope for
            // as long as the service keeps the handler.
            sinkIdentifier_ = service_->addSink(box->handler());
            identifier = sinkIdentifier_;
        }
    }
    if (ended) {
        // The connection is gone: nothing could reach its client any more.
        reply({xpc::bridgeError(EngineProtocolError::disconnected())});
    } else if (!identifier) {
        reply({xpc::bridgeError(EngineProtocolError::sinkCapacity())});
    } else {
        reply({std::monostate{}});
    }
}

void EngineXPCBridge::connectionEnded() {
    std::lock_guard lock(sinkLock_);
    // Set under the same lock that subscribe() takes and not cleared here, so a subscription
    // arriving after the end registers nothing.
    ended_ = true;
    if (sinkIdentifier_) {
        service_->removeSink(*sinkIdentifier_);
        sinkIdentifier_.reset();
    }
}

}  // namespace brume
