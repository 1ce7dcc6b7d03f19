// SystemEnginePermissions: the engine's permission provider. The microphone is the platform's
// capture-device authorisation for audio; system audio capture is the private privacy framework's
// (TCCAccess), read as not determined, and requested as completing at once, where that is missing.
//
// Status mapping: microphone not determined -> notDetermined, restricted -> denied, denied -> denied,
// authorised -> granted, anything else -> notDetermined; the framework's preflight 0 -> granted,
// 1 -> denied, anything else -> notDetermined.
#pragma once

#include <Control/EnginePermissionProviding.hpp>
#include <Control/TCCAccess.hpp>

#include <optional>

namespace brume {

class SystemEnginePermissions final : public EnginePermissionProviding {
public:
    // Over the process-wide framework functions (TCCAccess::system(), loaded at first use).
    SystemEnginePermissions() = default;
    // Over the given functions instead.
    explicit SystemEnginePermissions(TCCAccess access) : access_(access) {}

    // Any thread.
    PermissionSnapshot snapshot() override;
    // The body always runs on the main queue, even when called there: the application comes to the front,
    // then the platform is asked; `completion` runs on the thread the platform answers on.
    void request(EnginePermission permission, std::function<void()> completion) override;

private:
    TCCAccess access() const;

    std::optional<TCCAccess> access_;
};

}  // namespace brume
