// AudioUnitTeardownPlan: releases a set of units in the platform's order: uninitialise, dispose of the
// version-2 instances, then let go of the version-3 owners in a later turn of the main queue. Every status
// is ignored; a release has no failure path.
#pragma once

#include <AVFoundation/AVAudioUnit.hpp>
#include <AudioToolbox/Types.hpp>

#include <memory>
#include <vector>

namespace brume {

class AudioUnitTeardownPlan : public std::enable_shared_from_this<AudioUnitTeardownPlan> {
public:
    static std::shared_ptr<AudioUnitTeardownPlan> create(
        std::vector<platform::audiotoolbox::AudioUnit> initializedUnits,
        std::vector<platform::audiotoolbox::AudioUnit> audioUnits,
        std::vector<std::shared_ptr<platform::avfoundation::AVAudioUnit>> retainedAVAudioUnits);

    const std::vector<platform::audiotoolbox::AudioUnit>& initializedUnits() const noexcept { return initializedUnits_; }
    const std::vector<platform::audiotoolbox::AudioUnit>& audioUnits() const noexcept { return audioUnits_; }
    // Main thread only, once the plan has been handed to it.
    const std::vector<std::shared_ptr<platform::avfoundation::AVAudioUnit>>& retainedAVAudioUnits() const noexcept {
        return retainedAVAudioUnits_;
    }

    // Uninitialises every unit of initializedUnits, then disposes of every instance of audioUnits, in order.
    void perform() const;
    // Main thread only: perform(), then one block on the main queue that empties retainedAVAudioUnits.
    void performOnMain();
    // performOnMain() on the main thread: directly there, else synchronously through the main queue (the
    // caller waits). Any thread but a real-time one.
    void performOnMainThread();

    struct Private {};
    AudioUnitTeardownPlan(Private, std::vector<platform::audiotoolbox::AudioUnit> initializedUnits,
                          std::vector<platform::audiotoolbox::AudioUnit> audioUnits,
                          std::vector<std::shared_ptr<platform::avfoundation::AVAudioUnit>> retainedAVAudioUnits)
        : initializedUnits_(std::move(initializedUnits)), audioUnits_(std::move(audioUnits)),
          retainedAVAudioUnits_(std::move(retainedAVAudioUnits)) {}

private:
    std::vector<platform::audiotoolbox::AudioUnit> initializedUnits_;
    std::vector<platform::audiotoolbox::AudioUnit> audioUnits_;
    std::vector<std::shared_ptr<platform::avfoundation::AVAudioUnit>> retainedAVAudioUnits_;
};

}  // namespace brume
