// RouteStateTransitionError: the one refusal of a route-state transition, carrying both states.
// It has no user-facing text; callers that show it supply their own wording.
#pragma once

#include <BrumeCore/RouteState.hpp>

#include <exception>
#include <string>

namespace brume {

class RouteStateTransitionError : public std::exception {
public:
    enum class Case : std::uint8_t { invalidTransition };

    static RouteStateTransitionError invalidTransition(RouteState from, RouteState to);

    Case kind() const noexcept { return Case::invalidTransition; }
    const RouteState& from() const noexcept { return from_; }
    const RouteState& to() const noexcept { return to_; }

    // "invalidTransition(from: <state>, to: <state>)".
    const char* what() const noexcept override { return text_.c_str(); }

    bool operator==(const RouteStateTransitionError& other) const { return from_ == other.from_ && to_ == other.to_; }

private:
    RouteStateTransitionError(RouteState from, RouteState to);

    RouteState from_;
    RouteState to_;
    std::string text_;
};

}  // namespace brume
