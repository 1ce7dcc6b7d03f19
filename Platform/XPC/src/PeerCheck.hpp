// The check of an accepted peer, before a byte of it is read: its credentials (a live process of this
// user), its process pinned by a pidfd, its executable opened through /proc/<pid>/exe (still on disk),
// the process still alive after that (so the executable was really its own), and the executable's code
// identity against the requirement.
#pragma once

#include "CodeIdentity.hpp"

#include <sys/types.h>

#include <string>

namespace platform::xpc::detail {

struct PeerVerdict {
    bool accepted = false;
    pid_t pid = 0;
    // Why a peer was refused.
    std::string reason;
};

// On the listener's thread. Reads nothing from `socket`.
PeerVerdict checkPeer(int socket, const CodeRequirement& requirement);

// A refused peer: tells the test observer (with the bytes it left unread), then closes the socket.
void closeRefusedPeer(int socket, const PeerVerdict& verdict);

}  // namespace platform::xpc::detail
