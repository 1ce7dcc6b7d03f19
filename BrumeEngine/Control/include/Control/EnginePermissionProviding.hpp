// EnginePermissionProviding: how the engine service reads and requests the two audio permissions.
#pragma once

#include <Protocol/EnginePermission.hpp>
#include <Protocol/PermissionSnapshot.hpp>

#include <functional>

namespace brume {

class EnginePermissionProviding {
public:
    virtual ~EnginePermissionProviding() = default;
    // The current state of both permissions. Any thread; never prompts.
    virtual PermissionSnapshot snapshot() = 0;
    // Returns at once; the request runs later on the main thread. `completion` is called once, after the
    // user's answer (or at once when the system cannot be asked), on whatever thread the platform answers
    // on; it carries no result: read snapshot() again.
    virtual void request(EnginePermission permission, std::function<void()> completion) = 0;
};

}  // namespace brume
