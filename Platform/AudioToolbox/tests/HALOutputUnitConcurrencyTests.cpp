// HAL output units started, stopped and disposed on several threads against a device's real-time cycles
// and its rate changes: no callback runs once Stop or Dispose has returned. Runs under TSan too.
#include "AudioToolboxTestSupport.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace attest {
namespace {

using hal::test::PhysicalDeviceDescription;

std::atomic<std::uint64_t> callbacks{0};
std::atomic<std::uint64_t> lateCallbacks{0};

struct Context {
    std::atomic<bool> closed{false};
    AudioUnit unit = nullptr;
};

OSStatus play(void* context, at::AudioUnitRenderActionFlags*, const at::AudioTimeStamp*, std::uint32_t,
              std::uint32_t frames, at::AudioBufferList* data) {
    auto& self = *static_cast<Context*>(context);
    if (self.closed.load()) {
        ++lateCallbacks;
    }
    ++callbacks;
    for (std::uint32_t c = 0; c < data->mNumberBuffers; ++c) {
        std::fill_n(static_cast<float*>(data->mBuffers[c].mData), frames, 0.5f);
    }
    return 0;
}

OSStatus record(void* context, at::AudioUnitRenderActionFlags* flags, const at::AudioTimeStamp* stamp, std::uint32_t bus,
                std::uint32_t frames, at::AudioBufferList*) {
    auto& self = *static_cast<Context*>(context);
    if (self.closed.load()) {
        ++lateCallbacks;
    }
    ++callbacks;
    float left[512];
    float right[512];
    alignas(at::AudioBufferList) std::uint8_t storage[hal::audioBufferListByteCount(2)];
    auto* list = reinterpret_cast<at::AudioBufferList*>(storage);
    list->mNumberBuffers = 2;
    list->mBuffers[0] = {1, frames * 4, left};
    list->mBuffers[1] = {1, frames * 4, right};
    return frames <= 512 ? at::AudioUnitRender(self.unit, flags, stamp, bus, frames, list) : 0;
}

class HALOutputUnitConcurrency : public AudioToolboxTest {};

TEST_F(HALOutputUnitConcurrency, NoCallbackRunsAfterStopOrDisposeReturns) {
    PhysicalDeviceDescription description{"test.duplex", "Duplex", "Maker"};
    description.setInputChannels(2);
    description.setIOBufferFrames(32);  // a cycle every 0.67 ms, so stops keep landing near cycles
    const auto device = hal::test::addPhysicalDevice(description);

    const auto start = std::chrono::steady_clock::now();
    std::atomic<std::uint64_t> rounds{0};
    // At least 400 ms, and on until there is enough to check, however loaded the machine (capped, so a
    // stuck role fails the checks instead of hanging).
    const auto running = [&] {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        return elapsed < std::chrono::seconds(60) &&
               (elapsed < std::chrono::milliseconds(400) || rounds.load() <= 40 || callbacks.load() == 0);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const bool input = t % 2 == 1;
            for (int round = 0; running(); ++round) {
                auto context = std::make_unique<Context>();
                AudioUnit unit = nullptr;
                const OpenRequest request{device, input, 48000, 2, input ? &record : &play, context.get(), std::nullopt};
                if (openUnit(request, unit) != 0) {
                    continue;  // the rate may be elsewhere for a moment
                }
                context->unit = unit;
                EXPECT_EQ(at::AudioOutputUnitStart(unit), 0);
                std::this_thread::sleep_for(std::chrono::microseconds(200 + 100 * t));
                if (round % 2 == 0) {
                    EXPECT_EQ(at::AudioOutputUnitStop(unit), 0);
                    context->closed = true;
                    std::this_thread::yield();
                }
                EXPECT_EQ(at::AudioComponentInstanceDispose(unit), 0);
                context->closed = true;
                ++rounds;
            }
        });
    }
    std::thread rates([&] {
        for (int i = 0; running(); ++i) {
            hal::test::setDeviceNominalRate("test.duplex", i % 2 == 0 ? 44100 : 48000);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        hal::test::setDeviceNominalRate("test.duplex", 48000);
    });
    for (auto& thread : threads) {
        thread.join();
    }
    rates.join();
    EXPECT_GT(rounds.load(), 40u);
    EXPECT_GT(callbacks.load(), 0u);
    EXPECT_EQ(lateCallbacks.load(), 0u);
    EXPECT_EQ(at::test::liveInstances(), 0u);
}

}  // namespace
}  // namespace attest
