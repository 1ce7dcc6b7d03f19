// The main of the benchmarks that compare cases with baselines on a shared machine.
#pragma once

#include <benchmark/benchmark.h>

#include <vector>

namespace brume::test {

// Repetitions in random order, so that a busy neighbour on a shared machine weighs on every case alike;
// compare medians. Flags given on the command line come later and win.
inline int runRepeatedBenchmarks(int argc, char** argv) {
    static char repetitions[] = "--benchmark_repetitions=5";
    static char interleaving[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_display_aggregates_only=true";
    std::vector<char*> arguments{argv[0], repetitions, interleaving, aggregates};
    arguments.insert(arguments.end(), argv + 1, argv + argc);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace brume::test
