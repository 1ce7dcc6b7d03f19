// Decoding and encoding a configuration document near the 1 MiB file bound, against nlohmann-json merely
// parsing (and, for encoding, dumping) the same bytes in the same run.
#include <BrumeCore/ConfigurationDocument.hpp>
#include <BrumeCore/FourCharCode.hpp>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using namespace brume;

// One large document is built from fixed rules, encoded once, and its text then serves all four
// benchmarks, so they work on identical bytes. The state bytes made here go into the nodes of
// pipelineFor, whose pipelines fill both the document and its presets. Dumping and encoding first
// parse or decode that text outside the timed loop, so only the writing is measured. Every rate is
// based on the size of the shared text.
std::vector<std::uint8_t> state(int salt) {
    // Only the preset name varies with the salt, so states differ while their length changes just
    // by the salt's digits.
    const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                             "<key>preset</key><string>user " + std::to_string(salt) + "</string>"
                             "<key>data</key><data>AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=</data>"
                             "<key>version</key><integer>3</integer></dict></plist>\n";
    return {text.begin(), text.end()};
}

DevicePipelineConfiguration pipelineFor(int index, AudioDirection direction, int nodeCount) {
    std::vector<AUNodeConfiguration> nodes;
    for (int n = 0; n < nodeCount; ++n) {
        AUNodeConfiguration::Parameters parameters;
        for (std::uint64_t address = 0; address < 16; ++address) {
            // Steps of 7 keep the 16 keys of a node distinct. For n = 2 they run 2, 9, 16 up to
            // 107, with values from 0.001 to 0.556.
            parameters.emplace(address * 7 + static_cast<std::uint64_t>(n), 0.001f * static_cast<float>(address * 37 + 1));
        }
        // Adding n gives each node of a pipeline its own subtype, and index * 100 + n its own
        // state: node 5 of index 3 gets salt 305.
        nodes.emplace_back(UUID{},
                           AUComponentDescriptor{fourCharCode("aufx"), fourCharCode("lmtr") + static_cast<std::uint32_t>(n),
                                                 fourCharCode("appl"), 65536, "Effect " + std::to_string(n)},
                           n % 3 == 0, std::move(parameters), state(index * 100 + n));
    }
    return DevicePipelineConfiguration{direction,
                                       AudioDeviceIdentity{"BuiltInSpeakerDevice-" + std::to_string(index),
                                                           "Speakers " + std::to_string(index), "Maker Inc."},
                                       index % 2 == 0, std::move(nodes)};
}

// About 0.95 MiB once encoded: 128 pipelines of 8 nodes and 64 presets of 4 nodes.
const std::string& documentBytes() {
    // The static initialiser runs once, on the first call, which each benchmark makes before its
    // loop, so building the document is never timed.
    static const std::string bytes = [] {
        std::vector<DevicePipelineConfiguration> pipelines;
        for (int i = 0; i < 128; ++i) {
            // Halving i pairs the directions: 6 and 7 both give index 3, first as output, then as
            // input, so no device and direction occur twice.
            pipelines.push_back(pipelineFor(i / 2, i % 2 == 0 ? AudioDirection::output : AudioDirection::input, 8));
        }
        std::vector<PipelinePreset> presets;
        for (int i = 0; i < 64; ++i) {
            presets.emplace_back(UUID{}, "Preset " + std::to_string(i), pipelineFor(i % 8, AudioDirection::output, 4));
        }
        const ConfigurationDocument document{2, std::move(pipelines), std::move(presets)};
        return encodeJson(document, JsonKeyOrder::sorted);
    }();
    return bytes;
}

void BaselineParseWithNlohmann(benchmark::State& state) {
    const auto& bytes = documentBytes();
    for (auto _ : state) {
        // The parsed tree is a temporary, so its destruction is timed along with the parse.
        benchmark::DoNotOptimize(nlohmann::json::parse(bytes));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.counters["documentBytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BaselineParseWithNlohmann)->Unit(benchmark::kMillisecond);

void BaselineDumpWithNlohmann(benchmark::State& state) {
    const auto& bytes = documentBytes();
    const auto tree = nlohmann::json::parse(bytes);
    for (auto _ : state) {
        // The default nlohmann object type keeps its keys sorted, so this output is in key order
        // too, like the sorted encoding it is compared with.
        benchmark::DoNotOptimize(tree.dump());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BaselineDumpWithNlohmann)->Unit(benchmark::kMillisecond);

void DecodeDocument(benchmark::State& state) {
    const auto& bytes = documentBytes();
    for (auto _ : state) {
        benchmark::DoNotOptimize(decodeJson<ConfigurationDocument>(bytes));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(DecodeDocument)->Unit(benchmark::kMillisecond);

void EncodeDocument(benchmark::State& state) {
    const auto& bytes = documentBytes();
    const auto document = decodeJson<ConfigurationDocument>(bytes);
    for (auto _ : state) {
        benchmark::DoNotOptimize(encodeJson(document, JsonKeyOrder::sorted));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(EncodeDocument)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
