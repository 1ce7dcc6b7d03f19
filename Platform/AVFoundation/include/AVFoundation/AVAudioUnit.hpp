// Asynchronous instantiation of audio units, and the objects that own what it makes.
//
// AVAudioUnit::instantiate looks the component up in the Audio Toolbox registry (the first one matching the
// description) and ends as the component's record says (ComponentRecord::asynchronous): with a unit, an
// error, both, neither, or never. The completion runs on the stand-in's own instantiation thread or on the
// main queue, never on the caller's thread, and never inside the call. A unit it delivers is a fresh
// instance of the component, made on the thread that runs the completion.
//
// An AVAudioUnit owns its AUAudioUnit, which owns the instance: when the last reference to the AUAudioUnit
// goes (normally with its AVAudioUnit), the instance is disposed of on that thread, and the registry's
// instance log records which thread it was.
#pragma once

#include <AudioToolbox/Types.hpp>

#include <Foundation/Error.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace platform::avfoundation {

namespace at = audiotoolbox;

// The instantiation options.
namespace instantiationOptions {
inline constexpr std::uint32_t loadOutOfProcess = 1;
inline constexpr std::uint32_t loadInProcess = 2;
}  // namespace instantiationOptions

// The version-3 face of an instance.
class AUAudioUnit {
public:
    struct Private {};
    AUAudioUnit(Private, at::AudioUnit unit, const at::AudioComponentDescription& component) noexcept
        : unit_(unit), component_(component) {}
    // Disposes of the instance on the releasing thread.
    ~AUAudioUnit();
    AUAudioUnit(const AUAudioUnit&) = delete;
    AUAudioUnit& operator=(const AUAudioUnit&) = delete;

    // The instance; stays owned by this object.
    at::AudioUnit audioUnit() const noexcept { return unit_; }
    // The component's codes and flags.
    const at::AudioComponentDescription& componentDescription() const noexcept { return component_; }

private:
    const at::AudioUnit unit_;
    const at::AudioComponentDescription component_;
};

class AVAudioUnit {
public:
    using CompletionHandler = std::function<void(std::shared_ptr<AVAudioUnit> unit, foundation::ErrorRef error)>;

    // Any thread; returns at once. A description no component matches ends with an error whose code is
    // audiotoolbox::status::invalidComponent; a component whose InstanceNew fails, with that status.
    static void instantiate(const at::AudioComponentDescription& description, std::uint32_t options,
                            CompletionHandler completion);

    struct Private {};
    explicit AVAudioUnit(Private, std::shared_ptr<AUAudioUnit> unit) noexcept : unit_(std::move(unit)) {}

    // The underlying instance, owned through the AUAudioUnit.
    at::AudioUnit audioUnit() const noexcept { return unit_->audioUnit(); }
    const std::shared_ptr<AUAudioUnit>& auAudioUnit() const noexcept { return unit_; }

private:
    std::shared_ptr<AUAudioUnit> unit_;
};

}  // namespace platform::avfoundation
