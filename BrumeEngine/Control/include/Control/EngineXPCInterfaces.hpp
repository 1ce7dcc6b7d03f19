// The two interfaces that cross the process boundary of the engine's control service, shared by the
// engine and its control clients: EngineXPCServiceProtocol, exported by the engine on every connection
// (send:reply: with the JSON bytes of a command envelope, subscribe:reply: with the client's sink), and
// EngineXPCEventSinkProtocol, exported by a subscribing client (deliver: with the JSON bytes of an event
// envelope). Header-only, so a client needs nothing of the engine but this and the protocol's codecs.
#pragma once

#include <Protocol/EngineProtocolLimits.hpp>

#include <XPC/Connection.hpp>
#include <XPC/Interface.hpp>

#include <cstddef>
#include <string_view>

namespace brume {

// The service name the engine listens on.
inline constexpr std::string_view engineMachServiceName = "com.northfen.Brume.engine";

namespace EngineXPCSelectors {
inline constexpr std::string_view send = "send:reply:";
inline constexpr std::string_view subscribe = "subscribe:reply:";
inline constexpr std::string_view deliver = "deliver:";
}  // namespace EngineXPCSelectors

// deliver: takes data and expects no reply.
inline platform::xpc::Interface engineXPCEventSinkInterface() {
    namespace xpc = platform::xpc;
    return xpc::Interface("EngineXPCEventSinkProtocol",
                          {xpc::Method::oneWay(std::string(EngineXPCSelectors::deliver), {xpc::Slot::data()})});
}

// send:reply: answers optional data and an optional error; subscribe:reply: takes an object implementing
// the sink interface (declared for its argument 0, so the receiver gets a proxy) and answers an optional
// error.
inline platform::xpc::Interface engineXPCServiceInterface() {
    namespace xpc = platform::xpc;
    xpc::Interface service(
        "EngineXPCServiceProtocol",
        {xpc::Method::withReply(std::string(EngineXPCSelectors::send), {xpc::Slot::data()},
                                {xpc::Slot::data(true), xpc::Slot::error()}),
         xpc::Method::withReply(std::string(EngineXPCSelectors::subscribe), {xpc::Slot::object()},
                                {xpc::Slot::error()})});
    service.setInterface(engineXPCEventSinkInterface(), EngineXPCSelectors::subscribe, 0);
    return service;
}

// Both ends carry messages up to the protocol's envelope bound; the platform adds its framing allowance.
inline platform::xpc::ConnectionOptions engineXPCConnectionOptions() {
    platform::xpc::ConnectionOptions options;
    options.maximumMessageBytes = static_cast<std::size_t>(EngineProtocolLimits::maximumEnvelopeBytes);
    return options;
}

}  // namespace brume
