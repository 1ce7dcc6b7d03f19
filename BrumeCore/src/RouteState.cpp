// Route states: construction, the transition table and the textual form.
#include <BrumeCore/RouteState.hpp>

#include <array>
#include <charconv>
#include <ostream>

namespace brume {

namespace {

// Builds route states, decides which state may follow which, and turns states into text and JSON.
// A state is a variant whose index doubles as its Case, and that number picks the row and column
// of the transition table as well as the entry in jsonKeys. The variant's alternatives, the enum,
// the table and the keys must therefore keep one common order, and a new case needs a place in
// each of them and in this count.
constexpr std::size_t caseCount = 5;

// Rows are `from`, columns `to`, both in the order of RouteState::Case. Nothing leads into bypassed,
// no case leads to itself, and unavailable and failed are final.
constexpr std::array<std::array<bool, caseCount>, caseCount> allowedTransitions{{
    //        active  unavailable failed bypassed preparing
    /* active      */ {false, true, true, false, true},
    /* unavailable */ {false, false, false, false, false},
    /* failed      */ {false, false, false, false, false},
    /* bypassed    */ {false, false, false, false, true},
    /* preparing   */ {true, true, true, false, false},
}};

// Without a precision, to_chars gives the fewest characters that read back as the same double:
// 48000.0 becomes "48000" and 44100.5 stays "44100.5". The longest such text has 24 characters, so
// the buffer suffices.
std::string shortestText(double value) {
    std::array<char, 32> buffer{};
    auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    if (error != std::errc{}) return "?";
    return std::string(buffer.data(), end);
}

}  // namespace

RouteState RouteState::active(std::uint32_t latencyFrames, std::optional<std::string> channelFold,
                              std::optional<double> sampleRate, RouteFidelity fidelity,
                              std::optional<std::uint32_t> channels) {
    return active(Active{latencyFrames, std::move(channelFold), sampleRate, fidelity, channels});
}

RouteState RouteState::active(Active payload) { return RouteState{Storage{std::in_place_index<0>, std::move(payload)}}; }
RouteState RouteState::unavailable(std::string reason) { return RouteState{Unavailable{std::move(reason)}}; }
RouteState RouteState::failed(std::string reason) { return RouteState{Failed{std::move(reason)}}; }
RouteState RouteState::bypassed() { return RouteState{Bypassed{}}; }
RouteState RouteState::preparing() { return RouteState{Preparing{}}; }

RouteState::Case RouteState::kind() const noexcept { return static_cast<Case>(storage_.index()); }

// Null unless the state is active; the pointer leads into this state's own storage and must not
// outlive it or a reassignment.
const RouteState::Active* RouteState::activePayload() const noexcept { return std::get_if<Active>(&storage_); }

const std::string* RouteState::reason() const noexcept {
    if (const auto* unavailable = std::get_if<Unavailable>(&storage_)) return &unavailable->reason;
    if (const auto* failed = std::get_if<Failed>(&storage_)) return &failed->reason;
    return nullptr;
}

// Only the kinds are compared, and neither argument changes; success carries a copy of `to` with
// its payload. A bypassed route (row 3) cannot become active (column 0) directly but has to pass
// through preparing (column 4). Active to active is refused too, even when the latency differs.
Result<RouteState, RouteStateTransitionError> RouteState::transition(const RouteState& from, const RouteState& to) {
    const auto row = static_cast<std::size_t>(from.kind());
    const auto column = static_cast<std::size_t>(to.kind());
    if (allowedTransitions[row][column]) return Result<RouteState, RouteStateTransitionError>::success(to);
    return Result<RouteState, RouteStateTransitionError>::failure(RouteStateTransitionError::invalidTransition(from, to));
}

Result<RouteState, RouteStateTransitionError> RouteState::transition(const RouteState& to) const {
    return transition(*this, to);
}

std::string_view caseName(RouteState::Case kind) noexcept {
    switch (kind) {
        case RouteState::Case::active:
            return "active";
        case RouteState::Case::unavailable:
            return "unavailable";
        case RouteState::Case::failed:
            return "failed";
        case RouteState::Case::bypassed:
            return "bypassed";
        case RouteState::Case::preparing:
            return "preparing";
    }
    return "?";
}

// An active state with latency 256, rate 48000.0, bitPerfect and two channels gives
// active(latencyFrames: 256, channelFold: nil, sampleRate: 48000, fidelity: bitPerfect, channels:
// 2). Bypassed and preparing have neither payload nor reason and stay a bare name.
std::string toString(const RouteState& state) {
    std::string text{caseName(state.kind())};
    if (const auto* active = state.activePayload()) {
        text += "(latencyFrames: " + std::to_string(active->latencyFrames);
        text += ", channelFold: " + (active->channelFold ? "\"" + *active->channelFold + "\"" : std::string{"nil"});
        text += ", sampleRate: " + (active->sampleRate ? shortestText(*active->sampleRate) : std::string{"nil"});
        text += ", fidelity: " + std::string{rawValue(active->fidelity)};
        text += ", channels: " + (active->channels ? std::to_string(*active->channels) : std::string{"nil"});
        text += ")";
    } else if (const auto* reason = state.reason()) {
        text += "(\"" + *reason + "\")";
    }
    return text;
}

std::ostream& operator<<(std::ostream& stream, const RouteState& state) { return stream << toString(state); }

namespace {

constexpr std::array<std::string_view, caseCount> jsonKeys{"active", "unavailable", "failed", "bypassed", "preparing"};

RouteState::Active decodeActive(const JsonValueReader& value) {
    // The older form: the bare latency. Its failure is dropped in favour of the object form's.
    try {
        // A value of 256 on its own becomes a latency of 256 with processed fidelity and the other
        // fields empty.
        return RouteState::Active{value.decode<std::uint32_t>(), std::nullopt, std::nullopt,
                                  RouteFidelity::processed, std::nullopt};
    } catch (const JsonDecodingError&) {
    }
    const auto object = value.object();
    // Only the latency is required here; a missing fidelity reads as processed, the same default
    // as in the bare form.
    return RouteState::Active{
        object.require<std::uint32_t>("latencyFrames"),
        object.optional<std::string>("channelFold"),
        object.optional<double>("sampleRate"),
        object.optional<RouteFidelity>("fidelity").value_or(RouteFidelity::processed),
        object.optional<std::uint32_t>("channels"),
    };
}

}  // namespace

RouteState RouteState::decode(const JsonValueReader& reader) {
    const auto object = reader.object();
    std::optional<Case> present;
    std::size_t count = 0;
    // The loop runs through all the keys instead of stopping at the first hit, so that an object
    // naming two states, such as active and failed, is counted as 2 and rejected below. Keys
    // outside the table do not count.
    for (std::size_t index = 0; index < jsonKeys.size(); ++index) {
        if (object.contains(jsonKeys[index])) {
            present = static_cast<Case>(index);
            ++count;
        }
    }
    // Past this check exactly one key was found, so `present` holds a value and can be
    // dereferenced.
    if (count != 1) throw reader.dataCorruptedError("Invalid route state");
    const std::string_view key = jsonKeys[static_cast<std::size_t>(*present)];
    switch (*present) {
        // For the two cases without data the key's presence decides, and its value is not read.
        case Case::bypassed:
            return bypassed();
        case Case::preparing:
            return preparing();
        case Case::active:
            return active(decodeActive(object.value(key)));
        case Case::unavailable:
            return unavailable(object.require<std::string>(key));
        case Case::failed:
            return failed(object.require<std::string>(key));
    }
    throw reader.dataCorruptedError("Invalid route state");
}

// Active is written in the object form, never as a bare latency, and empty optionals are left out:
// {"active": {"latencyFrames": 256, "fidelity": "processed"}}. Unavailable and failed put their
// reason text directly under the key.
void RouteState::encode(JsonEncoder& encoder) const {
    encoder.writeObject([&](JsonObjectEncoder& object) {
        const std::string_view key = jsonKeys[storage_.index()];
        if (const auto* payload = activePayload()) {
            object.writeObject(key, [&](JsonObjectEncoder& fields) {
                fields.write("latencyFrames", payload->latencyFrames)
                    .writeIfPresent("channelFold", payload->channelFold)
                    .writeIfPresent("sampleRate", payload->sampleRate)
                    .write("fidelity", payload->fidelity)
                    .writeIfPresent("channels", payload->channels);
            });
        } else if (const auto* text = reason()) {
            object.write(key, *text);
        } else {
            // Bypassed and preparing have nothing to store, so true merely fills the place that a
            // JSON key needs.
            object.write(key, true);
        }
    });
}

JsonValue RouteState::encode() const { return toJsonValue(*this); }

}  // namespace brume
