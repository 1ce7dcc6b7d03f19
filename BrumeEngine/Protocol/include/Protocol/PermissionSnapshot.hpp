// PermissionSnapshot: the state of both audio permissions at one moment, as the permissions event carries it.
// JSON: {"microphone": state, "audioCapture": state}.
#pragma once

#include <Protocol/EnginePermission.hpp>
#include <Protocol/PermissionState.hpp>

#include <BrumeCore/JsonReader.hpp>
#include <BrumeCore/JsonWriter.hpp>

namespace brume {

class PermissionSnapshot {
public:
    PermissionSnapshot(PermissionState microphone, PermissionState audioCapture) noexcept
        : microphone_(microphone), audioCapture_(audioCapture) {}

    PermissionState microphone() const noexcept { return microphone_; }
    PermissionState audioCapture() const noexcept { return audioCapture_; }
    // The field of that permission.
    PermissionState state(EnginePermission permission) const noexcept {
        return permission == EnginePermission::microphone ? microphone_ : audioCapture_;
    }

    static PermissionSnapshot decode(const JsonValueReader& reader);
    void encode(JsonEncoder& encoder) const;
    JsonValue encode() const;

    bool operator==(const PermissionSnapshot&) const = default;

private:
    PermissionState microphone_;
    PermissionState audioCapture_;
};

}  // namespace brume
