// RouteSessionState: whether any control client is connected, as the service tells each route coordinator.
// One type with the routing subsystem's, which defines it.
#pragma once

#include <Routing/RouteSessionState.hpp>
