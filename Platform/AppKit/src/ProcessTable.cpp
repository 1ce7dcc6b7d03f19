// The simulated processes, running applications and the record of activations.
#include "ProcessTable.hpp"

#include <AppKit/ApplicationActivation.hpp>
#include <AppKit/RunningApplication.hpp>
#include <AppKit/TestControls.hpp>

#include <Dispatch/Queue.hpp>

#include <map>
#include <mutex>

namespace platform::appkit {

namespace {

// Holds the simulated processes and the activation counts behind one mutex. Tests fill the table
// through setProcess; the look-ups take a copy of an entry through simulatedProcess and read it
// after the lock is released, so a later change or removal does not disturb them. This lock is
// separate from the interface state's lock, and the two are not held together here.
struct State {
    std::mutex lock;
    std::map<std::int32_t, test::SimulatedProcess> processes;
    test::Activations activations;
};

State& state() {
    // Never destroyed: look-ups may come from threads still running while the process exits.
    static auto* shared = new State;
    return *shared;
}

}  // namespace

namespace detail {

std::optional<test::SimulatedProcess> simulatedProcess(std::int32_t processIdentifier) {
    auto& s = state();
    const std::lock_guard guard{s.lock};
    const auto found = s.processes.find(processIdentifier);
    return found == s.processes.end() ? std::nullopt : std::optional{found->second};
}

}  // namespace detail

std::optional<RunningApplication> runningApplication(std::int32_t processIdentifier) {
    const auto process = detail::simulatedProcess(processIdentifier);
    // A process that is in the table but not marked as an application gives the same answer as an
    // unknown one.
    if (!process || !process->isApplication) {
        return std::nullopt;
    }
    return RunningApplication{processIdentifier, process->bundleIdentifier, process->localizedName};
}

void activateApplication() {
    const bool onMain = dispatch::isMainThread();
    auto& s = state();
    const std::lock_guard guard{s.lock};
    ++s.activations.count;
    // count covers both kinds of thread, so one activation on the main thread and one elsewhere
    // give 2 and 1.
    s.activations.onMainThread += onMain ? 1 : 0;
}

namespace test {

void setProcess(std::int32_t processIdentifier, SimulatedProcess process) {
    auto& s = state();
    const std::lock_guard guard{s.lock};
    // Replaces the whole record of an identifier already present; fields left out of the new one
    // are not kept from the old.
    s.processes[processIdentifier] = std::move(process);
}

void removeProcess(std::int32_t processIdentifier) {
    auto& s = state();
    const std::lock_guard guard{s.lock};
    s.processes.erase(processIdentifier);
}

Activations activations() {
    auto& s = state();
    const std::lock_guard guard{s.lock};
    return s.activations;
}

void reset() {
    {
        auto& s = state();
        const std::lock_guard guard{s.lock};
        s.processes.clear();
        s.activations = {};
    }
    resetInterface();
}

}  // namespace test

}  // namespace platform::appkit
