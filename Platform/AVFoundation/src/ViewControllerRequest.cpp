// The version-3 view-controller request: the component record's behaviour, on the stand-in's own queue or
// the main queue, with a log of requests and a reset that drops what is still to come.
#include <AVFoundation/AVAudioUnit.hpp>
#include <AVFoundation/InstantiationTestControls.hpp>

#include "Resets.hpp"

#include <AudioToolbox/AudioComponent.hpp>
#include <AudioToolbox/Component.hpp>

#include <Dispatch/Queue.hpp>

#include <atomic>
#include <mutex>

namespace platform::avfoundation {

namespace {

using Outcome = at::ViewControllerRequest::Outcome;

struct State {
    std::mutex lock;
    std::vector<test::ViewControllerRequestRecord> requests;
    // Advanced by a reset: completions scheduled before it are dropped.
    std::atomic<std::uint64_t> generation{0};
};

State& state() {
    // Never destroyed: a delayed completion may still look at it while the process exits.
    static auto* shared = new State;
    return *shared;
}

const std::shared_ptr<dispatch::Queue>& viewControllerQueue() {
    static const auto queue =
        dispatch::Queue::create("platform.avfoundation.view-controller", dispatch::Queue::Thread::own);
    return queue;
}

std::shared_ptr<appkit::ViewController> makeController(double width, double height) {
    auto controller = std::make_shared<appkit::ViewController>();
    controller->setView(std::make_shared<appkit::View>(foundation::makeRect(0, 0, width, height)));
    controller->setPreferredContentSize({width, height});
    return controller;
}

}  // namespace

void AUAudioUnit::requestViewController(ViewControllerHandler completion) const {
    auto& shared = state();
    {
        const std::lock_guard guard{shared.lock};
        shared.requests.push_back({component_, std::this_thread::get_id(), dispatch::isMainThread()});
    }
    const auto record = at::componentRecord(at::AudioComponentInstanceGetComponent(unit_));
    const auto behaviour = record ? record->viewController : at::ViewControllerRequest::noController();
    if (behaviour.outcome == Outcome::never || !completion) {
        return;  // the handler goes here, never called
    }
    const auto generation = shared.generation.load();
    auto work = [behaviour, generation, completion = std::move(completion)]() mutable {
        if (state().generation.load() != generation) {
            return;
        }
        auto handler = std::move(completion);  // goes on this thread once it has run
        handler(behaviour.outcome == Outcome::controller ? makeController(behaviour.width, behaviour.height)
                                                         : nullptr);
    };
    const auto& queue = behaviour.onMainQueue ? dispatch::Queue::main() : viewControllerQueue();
    if (behaviour.delay > dispatch::Duration::zero()) {
        queue->asyncAfter(dispatch::Time::now() + behaviour.delay, std::move(work));
    } else {
        queue->async(std::move(work));
    }
}

namespace test {

std::vector<ViewControllerRequestRecord> viewControllerRequests() {
    auto& shared = state();
    const std::lock_guard guard{shared.lock};
    return shared.requests;
}

}  // namespace test

void detail::resetViewControllerRequests() {
    auto& shared = state();
    shared.generation.fetch_add(1);
    const std::lock_guard guard{shared.lock};
    shared.requests.clear();
}

}  // namespace platform::avfoundation
