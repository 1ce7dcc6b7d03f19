// RouteState: the condition a route reports (bypassed, preparing, active with the properties of the
// running processing, unavailable or failed with a reason), the table of allowed transitions and the
// two operations that check a transition against it. The JSON form travels in the control protocol.
#pragma once

#include <BrumeCore/JsonReader.hpp>
#include <BrumeCore/JsonWriter.hpp>
#include <BrumeCore/Result.hpp>
#include <BrumeCore/RouteFidelity.hpp>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace brume {

class RouteStateTransitionError;

class RouteState {
public:
    // The order of the cases is part of the type.
    enum class Case : std::uint8_t { active, unavailable, failed, bypassed, preparing };

    // Payload of an active state. Equality compares every field; a NaN rate never compares equal.
    struct Active {
        std::uint32_t latencyFrames = 0;
        std::optional<std::string> channelFold;
        std::optional<double> sampleRate;
        RouteFidelity fidelity = RouteFidelity::processed;
        std::optional<std::uint32_t> channels;

        bool operator==(const Active&) const = default;
    };

    static RouteState active(std::uint32_t latencyFrames, std::optional<std::string> channelFold,
                             std::optional<double> sampleRate, RouteFidelity fidelity,
                             std::optional<std::uint32_t> channels);
    static RouteState active(Active payload);
    static RouteState unavailable(std::string reason);
    static RouteState failed(std::string reason);
    static RouteState bypassed();
    static RouteState preparing();

    Case kind() const noexcept;
    // The active payload, or nullptr when the state is not active.
    const Active* activePayload() const noexcept;
    // The reason of an unavailable or failed state, or nullptr for the other cases.
    const std::string* reason() const noexcept;

    // Judged by the cases alone. Success carries `to` unchanged; failure carries both states.
    static Result<RouteState, RouteStateTransitionError> transition(const RouteState& from, const RouteState& to);
    Result<RouteState, RouteStateTransitionError> transition(const RouteState& to) const;

    // An object with exactly one of "bypassed", "preparing", "active", "unavailable", "failed" (a null
    // value counts as present); otherwise corrupted data "Invalid route state". "active" may also hold
    // the older bare latency number, which is read but never written.
    static RouteState decode(const JsonValueReader& reader);
    // Optional active fields are written only when present; "fidelity" always.
    void encode(JsonEncoder& encoder) const;
    JsonValue encode() const;

    bool operator==(const RouteState&) const = default;

private:
    struct Unavailable {
        std::string reason;
        bool operator==(const Unavailable&) const = default;
    };
    struct Failed {
        std::string reason;
        bool operator==(const Failed&) const = default;
    };
    struct Bypassed {
        bool operator==(const Bypassed&) const = default;
    };
    struct Preparing {
        bool operator==(const Preparing&) const = default;
    };
    // Alternatives in the order of Case.
    using Storage = std::variant<Active, Unavailable, Failed, Bypassed, Preparing>;

    explicit RouteState(Storage storage) : storage_(std::move(storage)) {}

    Storage storage_;
};

// The case name with its payload, e.g. "active(latencyFrames: 256, channelFold: nil, ...)".
std::string toString(const RouteState& state);
std::string_view caseName(RouteState::Case kind) noexcept;
std::ostream& operator<<(std::ostream& stream, const RouteState& state);

}  // namespace brume

#include <BrumeCore/RouteStateTransitionError.hpp>
