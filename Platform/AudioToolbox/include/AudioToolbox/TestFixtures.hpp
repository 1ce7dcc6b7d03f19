// Effect components for tests, as records to register (test::registerComponent) under codes the test
// chooses: a unit that fails one preparation step or its render, a probe that records what every render
// saw, a unit that breaks the render contract, and a unit with any latency answer. All are effect units
// (EffectUnit.hpp) that pass their input through unchanged; the records are version 0x10000, named
// "Fixture", and may be changed before registering (no version, no name, another asynchronous behaviour).
#pragma once

#include <AudioToolbox/Component.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace platform::audiotoolbox::test {

struct Fixture {
    // The codes and flags it is registered with.
    AudioComponentDescription description{};
    // The channel counts its formats may have; empty: 1 to 32.
    std::vector<std::uint32_t> channelCounts;
};

// A plain pass-through unit: the others without a twist. It has one parameter, id 0, from -1000 to 1000.
ComponentRecord passThroughRecord(const Fixture& fixture);

// The steps a host takes to prepare a unit, and rendering.
enum class UnitStep {
    inputFormat,            // set property 8, input scope
    outputFormat,           // set property 8, output scope
    renderCallback,         // set property 23
    classInfoFromDocument,  // set property 50
    classInfo,              // set property 0
    parameter,              // AudioUnitSetParameter
    latency,                // get property 12
    maximumFrames,          // set property 14
    initialize,
    render,
};

// Answers `failure` at `step` and behaves everywhere else.
ComponentRecord failingRecord(const Fixture& fixture, UnitStep step, OSStatus failure);

// One render as a probe saw it.
struct ProbeRender {
    // Which unit of the log: 0 for the first made with it, and so on.
    std::size_t instance;
    std::thread::id thread;
    std::uint32_t bus;
    std::uint32_t frames;
    std::uint32_t channels;
    double sampleTime;
    std::uint32_t timeStampFlags;
    // As the caller handed them (0 for none).
    AudioUnitRenderActionFlags actionFlags;
    // The planes its render callback gave it, and the caller's planes it wrote into.
    std::array<const float*, 32> input;
    std::array<float*, 32> output;
};

// Where probes write, in storage set aside when it is made; renders beyond the capacity are counted only.
class ProbeLog {
public:
    explicit ProbeLog(std::size_t capacity = 1u << 14);
    ProbeLog(const ProbeLog&) = delete;
    ProbeLog& operator=(const ProbeLog&) = delete;

    // The renders kept, in order. Read between renders; any thread.
    std::vector<ProbeRender> renders() const;
    // Every render, kept or not.
    std::size_t renderCount() const noexcept { return count_.load(std::memory_order_acquire); }
    std::size_t instances() const noexcept { return instances_.load(std::memory_order_acquire); }

    // The probes' side.
    std::size_t join() noexcept { return instances_.fetch_add(1, std::memory_order_acq_rel); }
    void record(const ProbeRender& render) noexcept;

private:
    std::vector<ProbeRender> entries_;
    // Slots are taken first and counted once written.
    std::atomic<std::size_t> taken_{0};
    std::atomic<std::size_t> count_{0};
    std::atomic<std::size_t> instances_{0};
};

ComponentRecord probeRecord(const Fixture& fixture, std::shared_ptr<ProbeLog> log);

// Ways to break the render contract.
struct Misbehaviour {
    // Writes its output into planes of its own and points the caller's buffers at them, leaving the
    // caller's planes untouched.
    bool swapsOutputData = false;
    // Asks its render callback for frames + this (never below 0).
    std::int32_t pullFrameOffset = 0;
};

ComponentRecord misbehavingRecord(const Fixture& fixture, Misbehaviour misbehaviour);

// What property 12 answers.
struct LatencyAnswer {
    // Any value: negative, infinite and NaN included.
    double seconds = 0;
    // Non-zero: the read fails with it.
    OSStatus failure = 0;
    // Before Initialize the read fails with status::uninitialized.
    bool onlyAfterInitialize = false;
};

ComponentRecord latencyRecord(const Fixture& fixture, LatencyAnswer answer);

}  // namespace platform::audiotoolbox::test
