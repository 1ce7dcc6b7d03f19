// brume-ctl: sends the engine one command and prints its reply, or prints the engine's events, as JSON
// lines on standard output. Exit status: 0 done, 1 the engine answered with an error or went away, 2 a
// wrong command line.
#include "CommandLine.hpp"

#include <BrumeCtl/EngineControlClient.hpp>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Shared by standard output and standard error, so a failure reason is never printed in the middle
// of an event line.
std::mutex outputLock;

// Text, newline and flush go out under one lock, so lines from callbacks and from the main path
// stay whole. The flush matters when output is piped: stdio would otherwise hold lines back in its
// buffer.
void printLine(const std::string& line) {
    std::lock_guard lock(outputLock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The error line; for a lost connection also the platform's reason, on standard error.
void printFailure(const brume::EngineControlError& error, const brume::EngineControlClient& client) {
    printLine(brume::errorLine(error));
    if (error.protocolCase() == brume::EngineProtocolError::Case::disconnected) {
        if (const auto reason = client.disconnectionReason()) {
            // Taken only after printLine has returned. The mutex is not recursive, so holding it
            // across that call would deadlock.
            std::lock_guard lock(outputLock);
            std::fprintf(stderr, "brume-ctl: %s\n", reason->c_str());
        }
    }
}

int send(const brume::BrumeCtlInvocation& invocation) {
    // Declared outside the try block so that the handler can still ask it for the disconnection
    // reason.
    brume::EngineControlClient client;
    try {
        printLine(client.send(*invocation.command, invocation.timeout).toJsonBytes());
        return 0;
    } catch (const brume::EngineControlError& error) {
        printFailure(error, client);
        return 1;
    }
}

int subscribe(const brume::BrumeCtlInvocation& invocation) {
    std::mutex mutex;
    std::condition_variable changed;
    bool gone = false;
    std::uint64_t received = 0;
    // The callbacks capture the locals above by reference. The client is declared after them and
    // is therefore destroyed before them.
    brume::EngineControlClient client([&] {
        std::lock_guard lock(mutex);
        gone = true;
        changed.notify_all();
    });
    try {
        client.subscribe(
            [&](const brume::EngineEventEnvelope& event) {
                std::lock_guard lock(mutex);
                // Drops events that arrive after the quota is met: with a count of 2, the third
                // event finds received at 2 and is not printed.
                if (invocation.eventCount && received >= *invocation.eventCount) {
                    return;
                }
                printLine(event.toJsonBytes());
                ++received;
                changed.notify_all();
            },
            [](const brume::EngineControlError& error) { printLine(brume::errorLine(error)); }, invocation.timeout);
    } catch (const brume::EngineControlError& error) {
        printFailure(error, client);
        return 1;
    }
    std::unique_lock lock(mutex);
    // The condition is tested before sleeping, so events or a disconnect that came before this
    // point are not missed. Without a count, only a disconnect ends the wait.
    changed.wait(lock, [&] { return gone || (invocation.eventCount && received >= *invocation.eventCount); });
    // Tested before the disconnect is reported: once the requested events are printed, losing the
    // engine still exits with 0.
    if (invocation.eventCount && received >= *invocation.eventCount) {
        return 0;
    }
    printFailure(brume::EngineControlError::from(brume::EngineProtocolError::disconnected()), client);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // With argc at 0 both ends of the range are argv, which gives an empty list instead of a start
    // past the end.
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    brume::BrumeCtlInvocation invocation;
    try {
        invocation = brume::parseBrumeCtlArguments(arguments, std::cin);
    } catch (const brume::BrumeCtlUsageError& error) {
        std::cerr << "brume-ctl: " << error.what() << "\n\n" << brume::brumeCtlUsage();
        return 2;
    }
    switch (invocation.action) {
    case brume::BrumeCtlInvocation::Action::help:
        std::cout << brume::brumeCtlUsage();
        return 0;
    case brume::BrumeCtlInvocation::Action::send:
        return send(invocation);
    case brume::BrumeCtlInvocation::Action::subscribe:
        return subscribe(invocation);
    }
    return 2;
}
