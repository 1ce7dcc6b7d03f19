// The dispatch stand-in: serial queues, timers, semaphores, sleeps, read sources, all on the host clock.
#pragma once

#include <Dispatch/Queue.hpp>
#include <Dispatch/ReadSource.hpp>
#include <Dispatch/Semaphore.hpp>
#include <Dispatch/Sleep.hpp>
#include <Dispatch/Time.hpp>
#include <Dispatch/Timer.hpp>
#include <Dispatch/VirtualTime.hpp>
