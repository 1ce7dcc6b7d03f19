// brume-ctl's command line: words to command envelopes.
#include "CommandLine.hpp"

#include <Protocol/EngineCommand.hpp>
#include <Protocol/EngineProtocolLimits.hpp>

#include <BrumeCore/JsonReader.hpp>
#include <BrumeCore/RouteTransaction.hpp>
#include <BrumeCore/UUID.hpp>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

namespace brume {

namespace {

// Turns the words of a command line into a BrumeCtlInvocation, reading them once from left to
// right. parseBrumeCtlArguments() owns a Words cursor and passes it to the helpers, which take the
// words they need; whatever is left at the end is an error. Values are checked as they are taken,
// and the problems found are thrown as BrumeCtlUsageError, so the first wrong word decides the
// message. errorLine() stands apart from parsing and formats failures for output.
class Words {
public:
    explicit Words(const std::vector<std::string>& words) : words_(words) {}

    bool empty() const noexcept { return next_ == words_.size(); }
    // The reference points into the caller's vector, so it stays good while later words are taken.
    // For {"stop"} the command is taken first, and the next call throws "missing direction".
    const std::string& take(const char* what) {
        if (empty()) {
            throw BrumeCtlUsageError(std::string("missing ") + what);
        }
        return words_[next_++];
    }
    // Names only the first word left over: after "stop input now" next_ is 2 and the message
    // quotes "now".
    void finish() const {
        if (!empty()) {
            throw BrumeCtlUsageError("unexpected argument \"" + words_[next_] + "\"");
        }
    }

private:
    // Held by reference, so the vector must outlive this object and stay unchanged while it is
    // read.
    const std::vector<std::string>& words_;
    std::size_t next_ = 0;
};

// Gives the value, or turns an empty optional into a usage error that quotes the word. The type
// follows from the optional, so directions, booleans, UUIDs and the other choices share one
// wording.
template <class T>
T oneOf(const std::string& word, std::optional<T> value, const char* expected) {
    if (!value) {
        throw BrumeCtlUsageError("\"" + word + "\" is not " + expected);
    }
    return *value;
}

AudioDirection direction(Words& words) {
    const auto& word = words.take("direction");
    return oneOf(word, makeAudioDirection(word), "a direction (input or output)");
}

bool truth(Words& words) {
    const auto& word = words.take("true or false");
    // Only the exact words count: "yes" or "True" gives an empty optional and so a usage error.
    return oneOf(word, word == "true" ? std::optional(true) : word == "false" ? std::optional(false) : std::nullopt,
                 "true or false");
}

EngineCommand::MeterFeeds feeds(Words& words) {
    EngineCommand::MeterFeeds feeds;
    // Takes all remaining words, so nothing can follow the feeds. With no words the set is empty,
    // and that is still a valid command.
    while (!words.empty()) {
        const auto& word = words.take("feed");
        feeds.insert(oneOf(word, makeMeterFeed(word), "a meter feed (routeLevels, inputSpectrum or clients)"));
    }
    return feeds;
}

// The whole text of a file (or of standard input for "-"), up to the protocol's envelope bound.
std::string readTransactionText(const std::string& path, std::istream& standardInput) {
    const auto limit = static_cast<std::size_t>(EngineProtocolLimits::maximumEnvelopeBytes);
    std::ifstream file;
    std::istream* in = &standardInput;
    if (path != "-") {
        file.open(path, std::ios::binary);
        if (!file) {
            throw BrumeCtlUsageError("cannot open \"" + path + "\"");
        }
        in = &file;
    }
    std::string text;
    char buffer[65536];
    // The last, partly filled read fails but still has a count, so gcount() keeps its bytes from
    // being lost. A file of 70000 bytes gives 65536, then 4464, then 0, which ends the loop.
    while (in->read(buffer, sizeof buffer) || in->gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in->gcount()));
        // Checked after each block, so an endless input is dropped at most one buffer past the
        // limit. Text of exactly the limit passes.
        if (text.size() > limit) {
            throw BrumeCtlUsageError("the route transaction in \"" + path + "\" is larger than a command may be");
        }
    }
    // Reaching the end sets only the eof and fail bits; bad() singles out a real read error, which
    // would otherwise pass as a shorter file.
    if (in->bad()) {
        throw BrumeCtlUsageError("cannot read \"" + path + "\"");
    }
    return text;
}

EngineCommand command(const std::string& name, Words& words, std::istream& standardInput) {
    if (name == "status") {
        return EngineCommand::status();
    }
    if (name == "activate") {
        const auto& path = words.take("route transaction file (or - for standard input)");
        try {
            return EngineCommand::activate(decodeJson<RouteTransaction>(readTransactionText(path, standardInput)));
        } catch (const BrumeCtlUsageError&) {
            // Messages from readTransactionText() already name the path and the problem, so they
            // pass unchanged. This handler must come before the general one, which would wrap them
            // in a second "cannot be read".
            throw;
        } catch (const std::exception& error) {
            throw BrumeCtlUsageError("the route transaction in \"" + path + "\" cannot be read: " + error.what());
        }
    }
    if (name == "setBypassed") {
        // The words are taken in separate statements, because C++ does not fix the order in which
        // the arguments of a call are evaluated. Only one take() may stand inside the call itself;
        // openAudioUnitEditor below follows the same rule.
        const AudioDirection which = direction(words);
        const bool bypassed = truth(words);
        return EngineCommand::setBypassed(which, bypassed, words.take("expected device UID"));
    }
    if (name == "openAudioUnitEditor") {
        const AudioDirection which = direction(words);
        const auto& node = words.take("node UUID");
        const UUID nodeID = oneOf(node, UUID::make(node), "a UUID");
        return EngineCommand::openAudioUnitEditor(which, nodeID, words.take("expected device UID"));
    }
    if (name == "stop") {
        return EngineCommand::stop(direction(words));
    }
    if (name == "setMonitoring") {
        const auto& word = words.take("on or off");
        return EngineCommand::setMonitoring(oneOf(word, makeInputMonitoring(word), "on or off"));
    }
    if (name == "setMeters") {
        return EngineCommand::setMeters(feeds(words));
    }
    if (name == "requestPermission") {
        const auto& word = words.take("permission");
        return EngineCommand::requestPermission(
            oneOf(word, makeEnginePermission(word), "a permission (microphone or audioCapture)"));
    }
    throw BrumeCtlUsageError("unknown command \"" + name + "\"");
}

EngineControlClient::Timeout seconds(const std::string& word) {
    double value = 0;
    // The whole word must be used up: "2.5s" stops before its end and is refused. "nan" does parse
    // as a number, which is why isfinite() is needed as well.
    const auto [end, problem] = std::from_chars(word.data(), word.data() + word.size(), value);
    // Up to a day: beyond that the nanosecond count could overflow for nothing.
    if (problem != std::errc{} || end != word.data() + word.size() || !std::isfinite(value) || value <= 0 ||
        value > 86400) {
        throw BrumeCtlUsageError("\"" + word + "\" is not a timeout in seconds (more than 0, at most 86400)");
    }
    return std::chrono::duration_cast<EngineControlClient::Timeout>(std::chrono::duration<double>(value));
}

std::uint64_t count(const std::string& word) {
    std::uint64_t value = 0;
    // An unsigned target accepts no minus sign, so "-1" fails to parse instead of wrapping to a
    // huge count. A number too large for 64 bits is reported as a problem too, and 0 is refused by
    // its value.
    const auto [end, problem] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (problem != std::errc{} || end != word.data() + word.size() || value == 0) {
        throw BrumeCtlUsageError("\"" + word + "\" is not a positive count");
    }
    return value;
}

}  // namespace

BrumeCtlInvocation parseBrumeCtlArguments(const std::vector<std::string>& arguments, std::istream& standardInput) {
    BrumeCtlInvocation invocation;
    Words words(arguments);
    std::string name = words.take("command");
    // The option is recognised only ahead of the command; after it, "--timeout" would be treated
    // as an ordinary argument. name is a copy because it is replaced here.
    if (name == "--timeout") {
        invocation.timeout = seconds(words.take("timeout in seconds"));
        name = words.take("command");
    }
    if (name == "help" || name == "--help" || name == "-h") {
        invocation.action = BrumeCtlInvocation::Action::help;
    } else if (name == "subscribe") {
        invocation.action = BrumeCtlInvocation::Action::subscribe;
        // Without "--count" eventCount stays empty, which means no limit on events.
        if (!words.empty()) {
            const auto& option = words.take("option");
            if (option != "--count") {
                throw BrumeCtlUsageError("unexpected argument \"" + option + "\"");
            }
            invocation.eventCount = count(words.take("event count"));
        }
    } else {
        invocation.action = BrumeCtlInvocation::Action::send;
        invocation.command.emplace(EngineCommandEnvelope::currentVersion, command(name, words, standardInput));
    }
    // Runs for all three actions, so "help now" is refused just like an extra word after a
    // command.
    words.finish();
    return invocation;
}

// Callers can tell this text by its start, "usage: brume-ctl", which the tool's tests look for.
// The 10 seconds are written out here, so a change to the default timeout needs a change here too.
std::string brumeCtlUsage() {
    return "usage: brume-ctl [--timeout SECONDS] COMMAND [ARGUMENT...]\n"
           "\n"
           "Sends one command to the engine and prints its reply as one JSON line:\n"
           "  status\n"
           "  activate FILE|-                          a route transaction (JSON) from a file or standard input\n"
           "  setBypassed input|output true|false EXPECTED-DEVICE-UID\n"
           "  openAudioUnitEditor input|output NODE-UUID EXPECTED-DEVICE-UID\n"
           "  stop input|output\n"
           "  setMonitoring on|off\n"
           "  setMeters [routeLevels] [inputSpectrum] [clients]\n"
           "  requestPermission microphone|audioCapture\n"
           "Or prints the engine's events, one JSON line each, until the engine goes away:\n"
           "  subscribe [--count N]                    (or until N events have arrived)\n"
           "\n"
           "A failure prints {\"error\":{\"domain\":...,\"code\":...,\"description\":...}} and exits with 1;\n"
           "a wrong command line exits with 2. The reply timeout is 10 seconds unless --timeout says otherwise.\n";
}

std::string errorLine(const EngineControlError& error) {
    // The ordered type keeps the keys as written, domain, code, description, where plain
    // nlohmann::json would sort them and alter the line that readers and tests compare.
    const nlohmann::ordered_json line = {
        {"error", {{"domain", error.domain()}, {"code", error.code()}, {"description", error.description()}}}};
    // An indent of -1 keeps the output on one line, and line breaks within the text are escaped.
    // The replace handler puts a substitute character for invalid UTF-8, where the default would
    // throw while an error is being reported.
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace brume
