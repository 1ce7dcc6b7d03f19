// Test controls of the running-application and process services: a table of simulated processes, and
// the record of application activations. Any thread.
#pragma once

#include <AppKit/RunningApplication.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace platform::appkit::test {

struct SimulatedProcess {
    // What processPath answers; none: the look-up fails.
    std::optional<std::string> executablePath;
    // What the responsible-process function answers; none: the process itself.
    std::optional<std::int32_t> responsibleProcess;
    // The application the process is, if any (its process identifier is the table key).
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> localizedName;
    bool isApplication = false;
};

// Adds or replaces the entry for that process id.
void setProcess(std::int32_t processIdentifier, SimulatedProcess process);
void removeProcess(std::int32_t processIdentifier);

// Activations of the shared application since the last reset, and how many of them ran on the main thread.
struct Activations {
    std::uint64_t count = 0;
    std::uint64_t onMainThread = 0;
    friend bool operator==(const Activations&, const Activations&) = default;
};
Activations activations();

// Empties the table and the record, and puts the application interface back as at start
// (test::resetInterface, TestControls.hpp).
void reset();

}  // namespace platform::appkit::test
