// PreparedAUNode: one live plug-in of a chain, as the catalogue makes it and the chain factory configures
// it. A version-2 node (no AVAudioUnit) owns its instance outright, which is disposed of on the main thread;
// a version-3 node's instance belongs to its AVAudioUnit and goes with the last reference to it. Copying a
// node copies the handle and adds a reference to the AVAudioUnit; it never duplicates the instance.
#pragma once

#include <BrumeCore/AUComponentDescriptor.hpp>
#include <BrumeCore/AUNodeConfiguration.hpp>
#include <BrumeCore/UUID.hpp>

#include <AVFoundation/AVAudioUnit.hpp>
#include <AudioToolbox/Types.hpp>

#include <memory>
#include <optional>

namespace brume {

class PreparedAUNode {
public:
    using Parameters = AUNodeConfiguration::Parameters;
    using State = AUNodeConfiguration::State;

    // No checks; the chain checks every limit.
    PreparedAUNode(UUID id, AUComponentDescriptor descriptor, platform::audiotoolbox::AudioUnit audioUnit,
                   std::shared_ptr<platform::avfoundation::AVAudioUnit> avAudioUnit, bool bypassed,
                   Parameters parameters, std::optional<State> audioUnitState)
        : id_(id), descriptor_(std::move(descriptor)), audioUnit_(audioUnit), avAudioUnit_(std::move(avAudioUnit)),
          bypassed_(bypassed), parameters_(std::move(parameters)), audioUnitState_(std::move(audioUnitState)) {}

    const UUID& id() const noexcept { return id_; }
    const AUComponentDescriptor& descriptor() const noexcept { return descriptor_; }
    platform::audiotoolbox::AudioUnit audioUnit() const noexcept { return audioUnit_; }
    // Present for an asynchronously made instance, which it owns.
    const std::shared_ptr<platform::avfoundation::AVAudioUnit>& avAudioUnit() const noexcept { return avAudioUnit_; }
    bool bypassed() const noexcept { return bypassed_; }
    const Parameters& parameters() const noexcept { return parameters_; }
    const std::optional<State>& audioUnitState() const noexcept { return audioUnitState_; }

    // The same instance and owner, and equal configuration (the descriptor's display name aside).
    friend bool operator==(const PreparedAUNode&, const PreparedAUNode&) = default;

private:
    UUID id_;
    AUComponentDescriptor descriptor_;
    platform::audiotoolbox::AudioUnit audioUnit_;
    std::shared_ptr<platform::avfoundation::AVAudioUnit> avAudioUnit_;
    bool bypassed_;
    Parameters parameters_;
    std::optional<State> audioUnitState_;
};

}  // namespace brume
