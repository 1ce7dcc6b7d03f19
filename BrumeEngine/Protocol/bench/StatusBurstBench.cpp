// Decoding and encoding the events that answer one status command (both states, monitoring, permissions, the
// device and component lists of both directions at their 256-entry bounds, both counters), against
// nlohmann-json merely parsing and dumping the same bytes in the same run.
#include <Protocol/EngineEventEnvelope.hpp>

#include <BrumeCore/FourCharCode.hpp>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace brume;

// Builds the event list by value through the factories, which check nothing, so a list over its
// bound would only be refused once toJsonBytes runs on the envelope.
std::vector<EngineEventEnvelope> burst() {
    std::vector<EngineEventEnvelope> events;
    // Takes the event by value and moves it into an envelope built in place, so the long lists are
    // not copied on the way in.
    const auto add = [&](EngineEvent event) { events.emplace_back(EngineEventEnvelope::currentVersion, std::move(event)); };
    const auto active = RouteState::active(512, std::string("stereo"), 48000.0, RouteFidelity::processed, 2u);
    add(EngineEvent::state(AudioDirection::input, active, "BuiltInMicrophoneDevice"));
    add(EngineEvent::state(AudioDirection::output, active, "BuiltInSpeakerDevice"));
    add(EngineEvent::monitoring(InputMonitoring::off));
    add(EngineEvent::permissions(PermissionSnapshot{PermissionState::granted, PermissionState::notDetermined}));
    for (const AudioDirection direction : allAudioDirections) {
        std::vector<AudioDeviceIdentity> devices;
        // 256 is the largest list the event check accepts; a 257th entry would make toJsonBytes
        // throw payloadTooLarge.
        for (int i = 0; i < 256; ++i) {
            // Starting at 1000 keeps the number at four digits (1000 to 1255), so each device has
            // a distinct UID of the same length.
            devices.emplace_back("AppleUSBAudioEngine:Maker:Interface:" + std::to_string(1000 + i) + ":1",
                                 "USB Interface " + std::to_string(i), "Maker Inc.");
        }
        add(EngineEvent::devices(direction, std::move(devices)));
    }
    for (const AudioDirection direction : allAudioDirections) {
        std::vector<AUComponentDescriptor> components;
        for (std::uint32_t i = 0; i < 256; ++i) {
            // Adding i gives each component its own subtype and version number, so no two entries
            // of the list are equal.
            components.emplace_back(fourCharCode("aufx"), fourCharCode("lmtr") + i, fourCharCode("appl"), 65536 + i,
                                    "Effect " + std::to_string(i));
        }
        add(EngineEvent::components(direction, std::move(components)));
    }
    // The ULL suffix makes the products 64-bit: an hour at 48000 frames a second is 172800000, but
    // the 24-hour value below, 4147200000, would overflow a 32-bit int.
    add(EngineEvent::counters(AudioDirection::input, 48000ULL * 3600, 12, 0));
    add(EngineEvent::counters(AudioDirection::output, 48000ULL * 3600 * 24, 0, 3));
    return events;
}

// Built on the first call and kept until the program ends, so the benchmarks share one set of
// events and the returned reference stays valid.
const std::vector<EngineEventEnvelope>& envelopes() {
    static const std::vector<EngineEventEnvelope> events = burst();
    return events;
}

// The same burst, encoded once by the protocol's own writer, one string per envelope. The nlohmann
// baselines and the decoding benchmarks read exactly these strings, which keeps their times
// comparable.
const std::vector<std::string>& burstBytes() {
    static const std::vector<std::string> bytes = [] {
        std::vector<std::string> all;
        for (const auto& envelope : envelopes()) {
            all.push_back(envelope.toJsonBytes());
        }
        return all;
    }();
    return bytes;
}

// Size of one encoded burst. The benchmarks multiply it by their iteration count after the timed
// loop, so summing it costs no measured time.
std::int64_t totalBytes() {
    std::int64_t total = 0;
    for (const auto& bytes : burstBytes()) {
        total += static_cast<std::int64_t>(bytes.size());
    }
    return total;
}

void BaselineParseWithNlohmann(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& bytes : burstBytes()) {
            benchmark::DoNotOptimize(nlohmann::json::parse(bytes));
        }
    }
    state.SetBytesProcessed(state.iterations() * totalBytes());
    // A plain counter, not a rate: it reports the size of one burst beside the timings.
    state.counters["burstBytes"] = static_cast<double>(totalBytes());
}
BENCHMARK(BaselineParseWithNlohmann)->Unit(benchmark::kMicrosecond);

void BaselineDumpWithNlohmann(benchmark::State& state) {
    // Parsed before the timed loop, so only dump() is measured.
    std::vector<nlohmann::json> trees;
    for (const auto& bytes : burstBytes()) {
        trees.push_back(nlohmann::json::parse(bytes));
    }
    for (auto _ : state) {
        for (const auto& tree : trees) {
            benchmark::DoNotOptimize(tree.dump());
        }
    }
    state.SetBytesProcessed(state.iterations() * totalBytes());
}
BENCHMARK(BaselineDumpWithNlohmann)->Unit(benchmark::kMicrosecond);

// Beyond parsing, each call checks size, version and the event's own bounds and builds typed
// values, work that the nlohmann parse does not do.
void DecodeStatusBurst(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& bytes : burstBytes()) {
            benchmark::DoNotOptimize(EngineEventEnvelope::fromJsonBytes(bytes));
        }
    }
    state.SetBytesProcessed(state.iterations() * totalBytes());
}
BENCHMARK(DecodeStatusBurst)->Unit(benchmark::kMicrosecond);

// Starts from the typed envelopes rather than from bytes. Writing is const, so every iteration
// encodes the same objects, and the event checks run again each time.
void EncodeStatusBurst(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& envelope : envelopes()) {
            benchmark::DoNotOptimize(envelope.toJsonBytes());
        }
    }
    state.SetBytesProcessed(state.iterations() * totalBytes());
}
BENCHMARK(EncodeStatusBurst)->Unit(benchmark::kMicrosecond);

// The whole way of a burst, as the goal is stated: read every envelope, then write it again.
void BaselineParseAndDumpWithNlohmann(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& bytes : burstBytes()) {
            benchmark::DoNotOptimize(nlohmann::json::parse(bytes).dump());
        }
    }
    state.SetBytesProcessed(state.iterations() * totalBytes());
}
BENCHMARK(BaselineParseAndDumpWithNlohmann)->Unit(benchmark::kMicrosecond);

// Each decoded envelope is a temporary that is written and destroyed before the next one is read,
// just as the nlohmann baseline treats its parsed tree.
void DecodeAndEncodeStatusBurst(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& bytes : burstBytes()) {
            benchmark::DoNotOptimize(EngineEventEnvelope::fromJsonBytes(bytes).toJsonBytes());
        }
    }
    state.SetBytesProcessed(state.iterations() * totalBytes());
}
BENCHMARK(DecodeAndEncodeStatusBurst)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
