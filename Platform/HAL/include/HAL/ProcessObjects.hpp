// Process objects: the audio server's view of the processes that are its clients. The system object lists
// one process object per process with at least one device client ('prs#', in the order the processes became
// clients); each answers its process id, whether it runs input or output I/O right now, and the devices it
// is a client of per direction. In this stand-in the clients are the simulated applications
// (ClientApplication.hpp): players count as output, recorders as input.
//
// A process object goes when its last client goes; its id is not reused.
#pragma once

#include <HAL/Types.hpp>

namespace platform::hal {

namespace property {
// System object: the process objects, a list of object ids (global scope, main element).
inline constexpr AudioObjectPropertySelector processObjectList = fourCC("prs#");
// Process objects, global scope, main element: the process id (a signed 32-bit value) and, as a 32-bit
// 0 or 1, whether any of its clients runs output ('piro', players) or input ('piri', recorders) I/O.
inline constexpr AudioObjectPropertySelector processPID = fourCC("ppid");
inline constexpr AudioObjectPropertySelector processIsRunningOutput = fourCC("piro");
inline constexpr AudioObjectPropertySelector processIsRunningInput = fourCC("piri");
// Process objects: the devices the process is a client of, a list of object ids, in the order its clients
// were made; output scope for its players, input scope for its recorders, global scope for both.
inline constexpr AudioObjectPropertySelector processDevices = fourCC("pdv#");
}  // namespace property

namespace objectClass {
inline constexpr AudioClassID process = fourCC("clnt");
}  // namespace objectClass

}  // namespace platform::hal
