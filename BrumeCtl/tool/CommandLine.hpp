// brume-ctl's command line: which command to send (one of the eight, from its words) or whether to
// subscribe, with the reply timeout; the usage text; and the JSON line that reports a failure.
#pragma once

#include <BrumeCtl/EngineControlClient.hpp>
#include <BrumeCtl/EngineControlError.hpp>

#include <Protocol/EngineCommandEnvelope.hpp>

#include <chrono>
#include <cstdint>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brume {

struct BrumeCtlInvocation {
    enum class Action { send, subscribe, help };

    Action action = Action::help;
    std::optional<EngineCommandEnvelope> command;  // send
    std::optional<std::uint64_t> eventCount;       // subscribe: stop after this many events
    EngineControlClient::Timeout timeout = EngineControlClient::defaultTimeout;
};

class BrumeCtlUsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The arguments after the program's name. An activate reads its route transaction (JSON) from the file
// named, or from `standardInput` for "-". Throws BrumeCtlUsageError with what is wrong.
BrumeCtlInvocation parseBrumeCtlArguments(const std::vector<std::string>& arguments, std::istream& standardInput);

std::string brumeCtlUsage();

// {"error":{"domain":...,"code":...,"description":...}}
std::string errorLine(const EngineControlError& error);

}  // namespace brume
