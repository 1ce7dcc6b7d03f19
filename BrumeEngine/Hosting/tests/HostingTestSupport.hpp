// Shared by the hosting tests: a fixture that leaves the stand-ins and the clock as it found them, helpers
// to register fixture components and make nodes of them, and plane buffers for renders.
#pragma once

#include <Hosting/AUComponentCatalog.hpp>
#include <Hosting/PreparedAUChain.hpp>
#include <Hosting/PreparedAUNode.hpp>

#include <BrumeCore/AudioStreamFormat.hpp>

#include <AVFoundation/InstantiationTestControls.hpp>
#include <AudioToolbox/AudioToolbox.hpp>
#include <CoreFoundation/CoreFoundation.hpp>
#include <Dispatch/Dispatch.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace hostingtest {

namespace at = platform::audiotoolbox;
namespace av = platform::avfoundation;
namespace cf = platform::cf;
namespace dispatch = platform::dispatch;
using at::fourCC;
using namespace std::chrono_literals;

inline brume::AudioStreamFormat routeFormat(double rate = 48000, std::uint32_t channels = 2) {
    return {rate, channels, false, brume::AudioSampleRepresentation::float32};
}

inline at::AudioComponentDescription effectCodes(std::uint32_t subtype, std::uint32_t manufacturer = fourCC("Test"),
                                                 std::uint32_t flags = 0) {
    return {at::componentType::effect, subtype, manufacturer, flags, 0};
}

// The descriptor of a registered fixture (version 0x10000, as the fixtures are registered).
inline brume::AUComponentDescriptor descriptorOf(const at::AudioComponentDescription& codes,
                                                 std::uint32_t version = 0x10000) {
    return {codes.componentType, codes.componentSubType, codes.componentManufacturer, version, "Fixture"};
}

// An instance of a registered component made the way the catalogue makes one, configured as the chain
// factory configures it.
inline brume::PreparedAUNode makeNode(const brume::AUComponentDescriptor& descriptor, bool bypassed = false,
                                      brume::PreparedAUNode::Parameters parameters = {},
                                      std::optional<brume::PreparedAUNode::State> state = std::nullopt) {
    const auto made = brume::AUComponentCatalog().instantiate(descriptor);
    return {made.id(), made.descriptor(), made.audioUnit(), made.avAudioUnit(), bypassed, std::move(parameters),
            std::move(state)};
}

// Events of the instance log of one kind.
inline std::vector<at::test::InstanceEvent> instanceEventsOf(at::test::InstanceEvent::Kind kind) {
    std::vector<at::test::InstanceEvent> events;
    for (const auto& event : at::test::instanceEvents()) {
        if (event.kind == kind) {
            events.push_back(event);
        }
    }
    return events;
}

inline bool allOnMainThread(const std::vector<at::test::InstanceEvent>& events) {
    return std::all_of(events.begin(), events.end(), [](const auto& event) { return event.onMainThread; });
}

// Planes of 4096 frames for `channels` channels, with the pointer arrays a render takes.
struct Planes {
    explicit Planes(std::uint32_t channels, float fill = 0) : data(channels, std::vector<float>(4096, fill)) {
        for (auto& plane : data) {
            pointers.push_back(plane.data());
            readOnly.push_back(plane.data());
        }
    }
    std::vector<std::vector<float>> data;
    std::vector<float*> pointers;
    std::vector<const float*> readOnly;
};

// The ClassInfo of a unit as binary property-list bytes; empty when it cannot be read.
inline std::vector<std::uint8_t> classInfoBytes(at::AudioUnit unit) {
    cf::PropertyListRef info = nullptr;
    std::uint32_t size = sizeof info;
    if (at::AudioUnitGetProperty(unit, at::unitProperty::classInfo, at::unitScope::global, 0, &info, &size) != 0) {
        return {};
    }
    const auto owned = cf::Retained<cf::TypeRef>::adopt(info);
    const auto data =
        cf::Retained<cf::DataRef>::adopt(cf::propertyListCreateData(owned.get(), cf::PropertyListFormat::binary));
    const auto* bytes = cf::dataGetBytePtr(data.get());
    return {bytes, bytes + cf::dataGetLength(data.get())};
}

class HostingTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (dispatch::VirtualTime::isEnabled()) {
            dispatch::VirtualTime::runUntilIdle();
            dispatch::VirtualTime::disable();
        }
        av::test::reset();
        at::test::reset();
    }
};

}  // namespace hostingtest

namespace hostingtest {

using ChainOutcome = std::variant<std::shared_ptr<brume::PreparedAUChain>, brume::AUChainError>;

// Builds a chain on a control queue, as the route chain factory does, while the test thread serves the main
// queue; the main queue's later turns have run by the time it returns.
inline ChainOutcome buildChain(std::vector<brume::PreparedAUNode> nodes, brume::AudioStreamFormat format) {
    const auto control = dispatch::Queue::create("test.control");
    auto outcome = dispatch::VirtualTime::runBlocking([&]() -> ChainOutcome {
        return control->sync([&]() -> ChainOutcome {
            try {
                return std::make_shared<brume::PreparedAUChain>(std::move(nodes), format);
            } catch (const brume::AUChainError& error) {
                return error;
            }
        });
    });
    dispatch::VirtualTime::runUntilIdle();
    return outcome;
}

inline std::shared_ptr<brume::PreparedAUChain> chainOf(const ChainOutcome& outcome) {
    if (const auto* error = std::get_if<brume::AUChainError>(&outcome)) {
        ADD_FAILURE() << "the chain was refused: " << error->what();
        return nullptr;
    }
    return std::get<std::shared_ptr<brume::PreparedAUChain>>(outcome);
}

// A node of the built-in asynchronous gain, made as the catalogue makes it (through the main queue).
inline brume::PreparedAUNode asynchronousNode(bool bypassed = false) {
    const brume::AUComponentDescriptor descriptor{at::componentType::effect, at::componentSubType::asynchronousGain,
                                                  at::componentManufacturer::standIn, at::effects::version,
                                                  "Gain v3"};
    const auto control = dispatch::Queue::create("test.control");
    auto made = dispatch::VirtualTime::runBlocking(
        [&] { return control->sync([&] { return brume::AUComponentCatalog().instantiate(descriptor); }); });
    return {made.id(), made.descriptor(), made.audioUnit(), made.avAudioUnit(), bypassed, {}, std::nullopt};
}

}  // namespace hostingtest
