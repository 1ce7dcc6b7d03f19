// Shared by the editor tests: a fixture in virtual time with the application an accessory (as at start-up),
// plug-ins made of fixture components with the handle a route gives out, and handlers that record what the
// host reports.
#pragma once

#include <Hosting/LiveAudioUnitEditorHost.hpp>

#include <Routing/RouteCoordinator.hpp>

#include <AVFoundation/AVAudioUnit.hpp>
#include <AVFoundation/InstantiationTestControls.hpp>
#include <AppKit/Application.hpp>
#include <AppKit/RunningApplicationTestControls.hpp>
#include <AppKit/TestControls.hpp>
#include <AudioToolbox/AudioToolbox.hpp>
#include <AudioToolbox/TestControls.hpp>
#include <AudioToolbox/TestFixtures.hpp>
#include <CoreFoundation/CoreFoundation.hpp>
#include <Dispatch/Dispatch.hpp>
#include <Foundation/BundleTestControls.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace editortest {

namespace appkit = platform::appkit;
namespace at = platform::audiotoolbox;
namespace av = platform::avfoundation;
namespace cf = platform::cf;
namespace dispatch = platform::dispatch;
namespace foundation = platform::foundation;
using at::fourCC;
using brume::AudioDirection;
using brume::UUID;
using namespace std::chrono_literals;

// Register a component and make its plug-in with the same subtype: makePlugin() looks the
// component up by exactly these codes.
inline at::AudioComponentDescription editorCodes(std::uint32_t subtype) {
    return {at::componentType::effect, subtype, fourCC("Test"), 0, 0};
}

// One live instance of a registered component, owned as a chain owns it, with its editor handle.
struct Plugin {
    std::shared_ptr<av::AUAudioUnit> owner;
    std::shared_ptr<brume::LiveAudioUnitHandle> handle;

    at::AudioUnit unit() const { return owner->audioUnit(); }
};

// The component must be registered before the call, since this only looks it up and instantiates
// it. A failed creation is recorded with EXPECT_EQ, because ASSERT_EQ cannot be used in a function
// that returns a value, so execution goes on with whatever `unit` then holds.
inline Plugin makePlugin(const at::AudioComponentDescription& codes, bool version3 = false,
                         std::string displayName = "Echo", std::string deviceName = "Desk Speakers") {
    at::AudioUnit unit = nullptr;
    EXPECT_EQ(at::AudioComponentInstanceNew(at::AudioComponentFindNext(nullptr, &codes), &unit), 0);
    const auto owner = std::make_shared<av::AUAudioUnit>(av::AUAudioUnit::Private{}, unit, codes);
    // The raw unit is in the handle either way, but the owner goes in only for version 3.
    // Otherwise the owner lives on through Plugin alone, so keep the Plugin for as long as its
    // handle is in use.
    auto handle = std::make_shared<brume::LiveAudioUnitHandle>(brume::LiveAudioUnitHandle{
        unit, version3 ? owner : nullptr, std::move(displayName), std::move(deviceName), nullptr});
    return {owner, std::move(handle)};
}

// What the host reported through the handlers.
struct Reports {
    std::vector<std::tuple<AudioDirection, UUID, std::vector<std::uint8_t>>> states;
    std::vector<std::string> errors;
};

class EditorTest : public ::testing::Test {
protected:
    void SetUp() override {
        dispatch::VirtualTime::enable();
        appkit::test::reset();
        // Must follow the reset above; this is the entry that policyChanges() leaves out.
        appkit::Application::shared().setActivationPolicy(appkit::ActivationPolicy::accessory);
        host = std::make_shared<brume::LiveAudioUnitEditorHost>();
    }
    void TearDown() override {
        // The host goes first, while virtual time is still on, so that turns queued by its release
        // run in the next line. Only then are the controls those turns might touch reset.
        host.reset();
        dispatch::VirtualTime::runUntilIdle();
        dispatch::VirtualTime::disable();
        av::test::reset();
        at::test::reset();
        appkit::test::reset();
        foundation::test::resetBundles();
    }

    // Both handlers capture the fixture and append to `reports` in order of arrival. They must not
    // run after the fixture is gone, which is why TearDown drains the queue.
    void open(const Plugin& plugin, UUID node, AudioDirection direction = AudioDirection::output) {
        host->open(
            plugin.handle, direction, node,
            [this](AudioDirection side, UUID id, std::vector<std::uint8_t> state) {
                reports.states.emplace_back(side, id, std::move(state));
            },
            [this](std::string text) { reports.errors.push_back(std::move(text)); });
    }

    static void settle() { dispatch::VirtualTime::runUntilIdle(); }
    static std::vector<std::shared_ptr<appkit::Window>> windows() { return appkit::test::openWindows(); }
    static appkit::ActivationPolicy policy() { return appkit::Application::shared().activationPolicy(); }
    // The policies taken after the start-up switch to accessory.
    static std::vector<appkit::ActivationPolicy> policyChanges() {
        // Drops the first entry by position, not by value: accessory, regular, accessory becomes
        // regular, accessory. A test that resets the AppKit controls itself would therefore lose a
        // real change here. The check for empty is needed because erasing begin() of an empty
        // vector is undefined.
        auto changes = appkit::test::activationPolicyChanges();
        if (!changes.empty()) {
            changes.erase(changes.begin());
        }
        return changes;
    }

    std::shared_ptr<brume::LiveAudioUnitEditorHost> host;
    Reports reports;
};

}  // namespace editortest
