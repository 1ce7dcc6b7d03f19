// The refused-transition error and its plain textual form.
#include <BrumeCore/RouteStateTransitionError.hpp>

#include <utility>

namespace brume {

// The text is built from from_ and to_ because the parameters are already moved from by then, so
// both members have to be initialised before text_.
RouteStateTransitionError::RouteStateTransitionError(RouteState from, RouteState to)
    : from_(std::move(from)), to_(std::move(to)),
      text_("invalidTransition(from: " + toString(from_) + ", to: " + toString(to_) + ")") {}

RouteStateTransitionError RouteStateTransitionError::invalidTransition(RouteState from, RouteState to) {
    return RouteStateTransitionError{std::move(from), std::move(to)};
}

}  // namespace brume
