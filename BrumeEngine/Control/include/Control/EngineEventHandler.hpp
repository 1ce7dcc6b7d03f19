// The two shapes of event receiver: the in-process event handler and a subscriber's sink. Both take one
// envelope and are called on the thread that emitted it, outside every lock of the service, so they must
// accept concurrent calls from several threads.
#pragma once

#include <Protocol/EngineEventEnvelope.hpp>

#include <functional>

namespace brume {

using EngineEventHandler = std::function<void(const EngineEventEnvelope&)>;
using EngineEventSink = std::function<void(const EngineEventEnvelope&)>;

}  // namespace brume
