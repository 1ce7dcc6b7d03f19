// AudioUnitTeardownPlan: the release order on the main thread.
#include <Hosting/AudioUnitTeardownPlan.hpp>

#include <AudioToolbox/AudioComponent.hpp>
#include <AudioToolbox/AudioUnit.hpp>
#include <Dispatch/Queue.hpp>

#include <cassert>

namespace brume {

namespace at = platform::audiotoolbox;
namespace dispatch = platform::dispatch;

// Creation goes through make_shared because performOnMain() calls shared_from_this(), which needs
// a shared owner.
std::shared_ptr<AudioUnitTeardownPlan> AudioUnitTeardownPlan::create(
    std::vector<at::AudioUnit> initializedUnits, std::vector<at::AudioUnit> audioUnits,
    std::vector<std::shared_ptr<platform::avfoundation::AVAudioUnit>> retainedAVAudioUnits) {
    return std::make_shared<AudioUnitTeardownPlan>(Private{}, std::move(initializedUnits), std::move(audioUnits),
                                                   std::move(retainedAVAudioUnits));
}

// All units are uninitialised before the first is disposed. Statuses are ignored so that one
// failure does not stop the rest. The lists are kept, so a second run would dispose the same units
// again.
void AudioUnitTeardownPlan::perform() const {
    for (const auto unit : initializedUnits_) {
        static_cast<void>(at::AudioUnitUninitialize(unit));
    }
    for (const auto unit : audioUnits_) {
        static_cast<void>(at::AudioComponentInstanceDispose(unit));
    }
}

void AudioUnitTeardownPlan::performOnMain() {
    assert(dispatch::isMainThread());
    perform();
    // The version-3 owners go in a later turn, after every uninitialise and dispose of this plan.
    dispatch::Queue::main()->async([plan = shared_from_this()] {
        assert(dispatch::isMainThread());
        plan->retainedAVAudioUnits_.clear();
    });
}

// Calls directly when already on the main thread, since a synchronous hop would deadlock. On
// return the units are disposed, but the AVAudioUnit owners may still await their later turn; the
// queued block keeps the plan alive until then.
void AudioUnitTeardownPlan::performOnMainThread() {
    if (dispatch::isMainThread()) {
        performOnMain();
        return;
    }
    dispatch::Queue::main()->sync([this] { performOnMain(); });
}

}  // namespace brume
