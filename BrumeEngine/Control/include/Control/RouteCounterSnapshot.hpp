// RouteCounterSnapshot: a route's render counters at one moment (all zero without an active route), as
// the counters event carries them. One type with the routing subsystem's, which defines it.
#pragma once

#include <Routing/RouteCounterSnapshot.hpp>
