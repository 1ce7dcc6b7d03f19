// What every end-to-end fixture starts from: the real driver bundle loaded into the simulated audio
// server, the engine's shared transport attached to it, and every device cycle run inside the real-time
// guard and counted. Mixed into a fixture; its SetUp calls startDriverTransport() (with virtual time on)
// and its TearDown stopDriverTransport() before the platform is reset.
#pragma once

#include <Routing/CoreAudioDriverTransportControl.hpp>
#include <Routing/SharedAudioTransportOwner.hpp>

#include <BrumeCore/BrumeVirtualEndpointUIDs.hpp>
#include <BrumeCore/SharedAudioLayout.hpp>
#include <BrumeTest/RealtimeGuard.hpp>

#include <HAL/HAL.hpp>
#include <HAL/TestControls.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace brume::test {

class DriverHostedTransport {
protected:
    void startDriverTransport() {
        const auto error = platform::hal::server::loadPlugIn(std::filesystem::path{BRUME_DRIVER_BUNDLE_DIR});
        ASSERT_FALSE(error.has_value()) << error->what();
        control_ = CoreAudioDriverTransportControl::make(std::string{BrumeVirtualEndpointUIDs::device});
        ASSERT_NE(control_, nullptr);
        owner_ = std::make_shared<SharedAudioTransportOwner>(*SharedAudioLayout::make(16, 4096), control_);
        platform::hal::test::setIOCycleWrapper([this](void (*cycle)(void*), void* context) {
            RealtimeScope scope;
            cycle(context);
            ++cycles_;
            if (!scope.clean()) {
                ++dirtyCycles_;
            }
        });
    }
    void stopDriverTransport() {
        platform::hal::test::setIOCycleWrapper({});
        owner_.reset();
    }

    std::shared_ptr<CoreAudioDriverTransportControl> control_;
    std::shared_ptr<SharedAudioTransportOwner> owner_;
    std::atomic<std::size_t> cycles_{0};
    std::atomic<std::size_t> dirtyCycles_{0};
};

}  // namespace brume::test
