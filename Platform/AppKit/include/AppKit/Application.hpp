// The shared application object, headless: its activation policy (whether it shows as a regular application,
// an accessory without a Dock icon, or not at all), its activation, and the main run loop.
//
// A policy change can be made to fail (TestControls.hpp); activations are counted with the other
// activations of this process (RunningApplicationTestControls.hpp). Main thread, as on the platform; calls
// from elsewhere still work and are counted (TestControls.hpp).
#pragma once

#include <cstdint>

namespace platform::appkit {

enum class ActivationPolicy : std::int64_t { regular = 0, accessory = 1, prohibited = 2 };

class Application {
public:
    static Application& shared();

    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Regular until changed.
    ActivationPolicy activationPolicy() const;
    // True when the application took the policy; false, with the policy unchanged, when it refused.
    bool setActivationPolicy(ActivationPolicy policy);
    // Brings the application to the front.
    void activateIgnoringOtherApps(bool ignoringOtherApps);

    // Serves the main queue on the calling thread until stop() (any thread, from main-queue work too).
    void run();
    void stop();

private:
    Application() = default;
};

}  // namespace platform::appkit
