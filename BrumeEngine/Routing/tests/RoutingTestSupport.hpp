// Shared by the routing tests: simulated devices described in one line, byte images of the property values
// the tests plant, a queue a test can hold shut, and a fixture that leaves the platform as it found it.
#pragma once

#include <BrumeCore/BrumeVirtualEndpointUIDs.hpp>

#include <AudioToolbox/AudioToolbox.hpp>
#include <Dispatch/Queue.hpp>
#include <Dispatch/VirtualTime.hpp>
#include <HAL/HAL.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace routingtest {

namespace hal = platform::hal;
namespace at = platform::audiotoolbox;
namespace dispatch = platform::dispatch;
using hal::AudioObjectID;
using hal::AudioObjectPropertyAddress;
using hal::fourCC;
using hal::OSStatus;
using hal::test::PhysicalDeviceDescription;
using hal::test::PropertyOperation;

inline const std::string virtualUID{brume::BrumeVirtualEndpointUIDs::device};

constexpr AudioObjectPropertyAddress address(std::uint32_t selector, std::uint32_t scope = fourCC("glob")) {
    return {selector, scope, 0};
}

constexpr std::uint32_t outp = fourCC("outp");
constexpr std::uint32_t inpt = fourCC("inpt");

// A device with `inputs` and `outputs` channels (0: no stream that way) at 48 kHz.
inline PhysicalDeviceDescription device(const std::string& uid, std::uint32_t inputs, std::uint32_t outputs) {
    PhysicalDeviceDescription description{uid, uid + " name", uid + " maker"};
    description.setInputChannels(inputs);
    description.setOutputChannels(outputs);
    return description;
}

inline AudioObjectID add(const PhysicalDeviceDescription& description) {
    const auto id = hal::test::addPhysicalDevice(description);
    EXPECT_NE(id, hal::unknownObject) << description.uid();
    return id;
}

template <class T>
std::vector<std::uint8_t> bytesOf(const T& value) {
    std::vector<std::uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

inline void put32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
    if (offset + 4 <= bytes.size()) {
        std::memcpy(bytes.data() + offset, &value, 4);
    }
}

// A stream configuration claiming `count` buffers with these channel counts, `size` bytes long (0: exactly
// as long as the buffers given need).
inline std::vector<std::uint8_t> bufferList(std::uint32_t count, const std::vector<std::uint32_t>& channels,
                                            std::size_t size = 0) {
    std::vector<std::uint8_t> bytes(size != 0 ? size : hal::audioBufferListByteCount(static_cast<std::uint32_t>(channels.size())), 0);
    put32(bytes, 0, count);
    for (std::size_t i = 0; i < channels.size(); ++i) {
        put32(bytes, hal::audioBufferListByteCount(static_cast<std::uint32_t>(i)), channels[i]);
    }
    return bytes;
}

// A channel layout with a tag, a bitmap, a claimed description count and these labels, `size` bytes long
// (0: as long as the labels need).
inline std::vector<std::uint8_t> layout(std::uint32_t tag, std::uint32_t bitmap, std::uint32_t count,
                                        const std::vector<std::uint32_t>& labels, std::size_t size = 0) {
    std::vector<std::uint8_t> bytes(size != 0 ? size : 12 + 20 * labels.size(), 0);
    put32(bytes, 0, tag);
    put32(bytes, 4, bitmap);
    put32(bytes, 8, count);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        put32(bytes, 12 + 20 * i, labels[i]);
    }
    return bytes;
}

// Holds a serial queue shut once everything queued before it has run, until opened, so that a test decides
// when what is queued behind it runs.
class QueueGate {
public:
    explicit QueueGate(const std::shared_ptr<dispatch::Queue>& queue) : state_(std::make_shared<State>()) {
        queue->async([state = state_] {
            std::unique_lock lock{state->mutex};
            state->held = true;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return state->open; });
        });
    }
    ~QueueGate() { open(); }
    QueueGate(const QueueGate&) = delete;
    QueueGate& operator=(const QueueGate&) = delete;

    // Returns once the queue has reached the gate.
    void waitUntilHeld() {
        std::unique_lock lock{state_->mutex};
        state_->changed.wait(lock, [this] { return state_->held; });
    }

    void open() {
        const std::lock_guard lock{state_->mutex};
        state_->open = true;
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        bool open = false;
    };
    std::shared_ptr<State> state_;
};

class RoutingTest : public ::testing::Test {
protected:
    void TearDown() override {
        at::test::reset();
        hal::test::reset();
        if (dispatch::VirtualTime::isEnabled()) {
            dispatch::VirtualTime::disable();
        }
    }
};

}  // namespace routingtest
