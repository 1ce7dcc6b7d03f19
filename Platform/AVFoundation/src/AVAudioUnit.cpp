// Asynchronous instantiation over the Audio Toolbox registry, the owners of what it makes, and its test
// controls.
#include <AVFoundation/AVAudioUnit.hpp>
#include <AVFoundation/InstantiationTestControls.hpp>

#include <AudioToolbox/AudioComponent.hpp>
#include <AudioToolbox/Component.hpp>

#include <Dispatch/Queue.hpp>

#include <atomic>
#include <mutex>
#include <string>

namespace platform::avfoundation {

namespace {

using Outcome = at::AsynchronousInstantiation::Outcome;

struct State {
    std::mutex lock;
    std::vector<test::InstantiationRequest> requests;
    // Advanced by a reset: completions scheduled before it are dropped.
    std::atomic<std::uint64_t> generation{0};
};

State& state() {
    // Never destroyed: a delayed completion may still look at it while the process exits.
    static auto* shared = new State;
    return *shared;
}

const std::shared_ptr<dispatch::Queue>& instantiationQueue() {
    static const auto queue =
        dispatch::Queue::create("platform.avfoundation.instantiation", dispatch::Queue::Thread::own);
    return queue;
}

foundation::ErrorRef statusError(std::int64_t code) {
    return std::make_shared<const foundation::Error>(
        foundation::Error::osStatusDomain, code,
        "The operation couldn't be completed. (OSStatus error " + std::to_string(code) + ".)");
}

// Runs on the completion's queue: makes what the behaviour asks for and hands it over. The handler, and with
// it whatever it captured, goes on this thread once it has run.
void deliver(at::AudioComponent component, at::AsynchronousInstantiation behaviour,
             AVAudioUnit::CompletionHandler completion) {
    std::shared_ptr<AVAudioUnit> unit;
    foundation::ErrorRef error;
    if (behaviour.outcome == Outcome::unit || behaviour.outcome == Outcome::unitAndError) {
        at::AudioUnit instance = nullptr;
        at::AudioComponentDescription description{};
        const auto made = at::AudioComponentInstanceNew(component, &instance);
        if (made != at::status::noError) {
            error = statusError(made);
        } else if (instance != nullptr) {
            at::AudioComponentGetDescription(component, &description);
            unit = std::make_shared<AVAudioUnit>(
                AVAudioUnit::Private{}, std::make_shared<AUAudioUnit>(AUAudioUnit::Private{}, instance, description));
        }
    }
    if (behaviour.outcome == Outcome::errorOnly || behaviour.outcome == Outcome::unitAndError) {
        error = statusError(behaviour.errorCode);
    }
    auto handler = std::move(completion);
    handler(std::move(unit), std::move(error));
}

}  // namespace

AUAudioUnit::~AUAudioUnit() { at::AudioComponentInstanceDispose(unit_); }

void AVAudioUnit::instantiate(const at::AudioComponentDescription& description, std::uint32_t options,
                              CompletionHandler completion) {
    auto& shared = state();
    {
        const std::lock_guard guard{shared.lock};
        shared.requests.push_back({description, options, std::this_thread::get_id(), dispatch::isMainThread()});
    }
    at::AudioComponentDescription search = description;
    search.componentFlags = 0;
    search.componentFlagsMask = 0;
    const auto component = at::AudioComponentFindNext(nullptr, &search);
    const auto record = at::componentRecord(component);
    at::AsynchronousInstantiation behaviour;
    if (!record) {
        behaviour = at::AsynchronousInstantiation::errorOnly(at::status::invalidComponent);
    } else {
        behaviour = record->asynchronous;
    }
    if (behaviour.outcome == Outcome::never || !completion) {
        return;  // the handler goes here, never called
    }
    const auto generation = shared.generation.load();
    auto work = [component, behaviour, generation, completion = std::move(completion)]() mutable {
        if (state().generation.load() != generation) {
            return;
        }
        deliver(component, behaviour, std::move(completion));
    };
    const auto& queue = behaviour.onMainQueue ? dispatch::Queue::main() : instantiationQueue();
    if (behaviour.delay > dispatch::Duration::zero()) {
        queue->asyncAfter(dispatch::Time::now() + behaviour.delay, std::move(work));
    } else {
        queue->async(std::move(work));
    }
}

namespace test {

std::vector<InstantiationRequest> instantiationRequests() {
    auto& shared = state();
    const std::lock_guard guard{shared.lock};
    return shared.requests;
}

void reset() {
    auto& shared = state();
    shared.generation.fetch_add(1);
    const std::lock_guard guard{shared.lock};
    shared.requests.clear();
}

}  // namespace test

}  // namespace platform::avfoundation
