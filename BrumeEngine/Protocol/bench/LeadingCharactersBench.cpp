// Cutting an error text to the protocol's 4096 characters, against counting the characters of the kept prefix
// once: the cut reads only what it keeps, so the length of the whole text must not show.
#include <Protocol/EngineProtocolLimits.hpp>
#include <Protocol/LeadingCharacters.hpp>

#include <BrumeCore/TextRules.hpp>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

namespace {

constexpr auto limit = static_cast<std::size_t>(brume::EngineProtocolLimits::maximumMessageCharacters);

// Combining sequences, flags and ASCII, so every step takes the grapheme rules' slow path.
std::string longText(std::size_t bytes) {
    std::string text;
    while (text.size() < bytes) {
        text += "e\xCC\x81x\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
    }
    text.resize(bytes - bytes % 12);
    return text;
}

void BaselineCountTheKeptCharacters(benchmark::State& state) {
    const std::string text = longText(static_cast<std::size_t>(state.range(0)));
    const std::string kept = brume::leadingCharacters(text, limit);
    for (auto _ : state) {
        benchmark::DoNotOptimize(brume::text::characterCount(kept));
    }
}
BENCHMARK(BaselineCountTheKeptCharacters)->Arg(64 << 10)->Arg(8 << 20)->Unit(benchmark::kMicrosecond);

void CutToTheMessageLimit(benchmark::State& state) {
    const std::string text = longText(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(brume::leadingCharacters(text, limit));
    }
}
BENCHMARK(CutToTheMessageLimit)->Arg(64 << 10)->Arg(8 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
