// A stand-in for the engine service behind the endpoint, for the endpoint's and the control client's tests
// and benchmarks: commands are answered on a serial control queue, as the service does, or on the
// caller's thread (by `respond`, by default with the input route's state), the sink registry holds at most 64 sinks, events are emitted to every sink outside the
// registry lock, and the client bookkeeping hops synchronously onto the control queue and records each
// change with the number of sinks registered at that moment.
#pragma once

#include <Control/EngineEndpointService.hpp>

#include <Protocol/EngineEvent.hpp>
#include <Protocol/EngineProtocolError.hpp>

#include <Dispatch/Queue.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace brume::test {

inline EngineEventEnvelope inputState() {
    return EngineEventEnvelope(EngineEventEnvelope::currentVersion,
                               EngineEvent::state(AudioDirection::input, RouteState::bypassed(), "BuiltInMicrophoneDevice"));
}

class FakeEngineService : public EngineEndpointService, public std::enable_shared_from_this<FakeEngineService> {
public:
    struct ClientChange {
        bool connected;
        UUID client;
        std::size_t sinksRegistered;
    };
    using Responder = std::function<EngineCommandOutcome(const EngineCommandEnvelope&)>;

    static constexpr std::size_t sinkLimit = 64;

    // Answering on the caller's thread leaves out the control queue's hop, for measuring the endpoint alone.
    explicit FakeEngineService(bool answerOnCallersThread = false) : answerOnCallersThread_(answerOnCallersThread) {}

    void send(EngineCommandEnvelope envelope, EngineCommandReply reply) override {
        {
            std::lock_guard lock(mutex_);
            ++sendCalls_;
        }
        if (envelope.version() != EngineCommandEnvelope::currentVersion) {
            reply(failure(EngineProtocolError::unknownVersion(envelope.version())));
            return;
        }
        auto work = [self = shared_from_this(), envelope = std::move(envelope), reply = std::move(reply)] {
            Responder responder;
            {
                std::lock_guard lock(self->mutex_);
                self->commands_.push_back(envelope);
                responder = self->respond_;
            }
            self->changed_.notify_all();
            reply(responder ? responder(envelope) : EngineCommandOutcome(inputState()));
        };
        if (answerOnCallersThread_) {
            work();
        } else {
            controlQueue_->async(std::move(work));
        }
    }

    std::optional<UUID> addSink(EngineEventSink sink) override {
        std::optional<UUID> identifier;
        {
            std::lock_guard lock(sinkLock_);
            if (sinks_.size() < sinkLimit) {
                identifier.emplace();
                sinks_.emplace(*identifier, std::move(sink));
            }
        }
        changed_.notify_all();
        return identifier;
    }

    void removeSink(const UUID& identifier) override {
        EngineEventSink removed;
        {
            std::lock_guard lock(sinkLock_);
            if (const auto found = sinks_.find(identifier); found != sinks_.end()) {
                removed = std::move(found->second);
                sinks_.erase(found);
            }
        }
        changed_.notify_all();
    }

    void clientConnected(const UUID& client) override { record(true, client); }
    void clientDisconnected(const UUID& client) override { record(false, client); }

    // The fan-out: every registered sink, on the calling thread, outside the registry lock.
    void emit(const EngineEventEnvelope& envelope) {
        std::vector<EngineEventSink> copy;
        {
            std::lock_guard lock(sinkLock_);
            for (const auto& [identifier, sink] : sinks_) {
                copy.push_back(sink);
            }
        }
        for (const auto& sink : copy) {
            sink(envelope);
        }
    }

    void setResponder(Responder responder) {
        std::lock_guard lock(mutex_);
        respond_ = std::move(responder);
    }
    static EngineCommandOutcome failure(const EngineProtocolError& error) { return std::make_exception_ptr(error); }

    std::vector<EngineCommandEnvelope> commands() {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    // Every call of send, refused at admission or not.
    std::size_t sendCalls() {
        std::lock_guard lock(mutex_);
        return sendCalls_;
    }
    std::size_t sinkCount() {
        std::lock_guard lock(sinkLock_);
        return sinks_.size();
    }
    std::vector<ClientChange> clientChanges() {
        std::lock_guard lock(mutex_);
        return changes_;
    }
    std::set<UUID> clients() {
        std::lock_guard lock(mutex_);
        return clients_;
    }

    // Waits (with a generous bound, as a guard against a hang) until the predicate holds; it may call the
    // accessors above.
    template <class P>
    bool waitUntil(P predicate) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::unique_lock lock(waitMutex_);
        while (!predicate()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            changed_.wait_for(lock, std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    void record(bool connected, const UUID& client) {
        controlQueue_->sync([&] {
            const std::size_t sinks = sinkCount();
            std::lock_guard lock(mutex_);
            changes_.push_back({connected, client, sinks});
            if (connected) {
                clients_.insert(client);
            } else {
                clients_.erase(client);
            }
        });
        changed_.notify_all();
    }

    const bool answerOnCallersThread_;
    std::shared_ptr<platform::dispatch::Queue> controlQueue_ = platform::dispatch::Queue::create("fake.engine-control");
    std::mutex mutex_;
    Responder respond_;
    std::size_t sendCalls_ = 0;
    std::vector<EngineCommandEnvelope> commands_;
    std::vector<ClientChange> changes_;
    std::set<UUID> clients_;
    std::mutex sinkLock_;
    std::map<UUID, EngineEventSink> sinks_;
    std::mutex waitMutex_;
    std::condition_variable_any changed_;
};

}  // namespace brume::test
