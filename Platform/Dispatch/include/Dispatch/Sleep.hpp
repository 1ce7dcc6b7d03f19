// Sleeping on the caller's thread, on the host clock. In real time the thread sleeps; in manual time the
// deadline is virtual: the sleep is a wait that ends when VirtualTime reaches it, in order with the timers
// due then, and while it lasts the queues the thread holds count as waiting (as in a semaphore wait), so
// virtual time can move on.
//
// Any thread but a real-time one. A deadline that has come returns at once.
#pragma once

#include <Dispatch/Time.hpp>

namespace platform::dispatch {

void sleepUntil(Time deadline);
void sleepFor(Duration duration);

}  // namespace platform::dispatch
