// The XPC stand-in: listeners and connections over Unix-domain sockets, with a peer check in place of
// code-signing requirements.
#pragma once

#include <XPC/Connection.hpp>
#include <XPC/Error.hpp>
#include <XPC/ExportedObject.hpp>
#include <XPC/Interface.hpp>
#include <XPC/Listener.hpp>
#include <XPC/RemoteObject.hpp>
#include <XPC/ServiceDirectory.hpp>
#include <XPC/ServiceError.hpp>
#include <XPC/Value.hpp>
