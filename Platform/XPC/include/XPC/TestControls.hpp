// What a test may do to the peer check that a real peer could not: replace the credentials the kernel
// reports, run code between the steps of the check (to end the peer's process there), and watch every
// refusal with the bytes the peer had sent, which the check must leave unread. All process-wide; reset
// puts everything back.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace platform::xpc::test {

struct PeerCredentials {
    pid_t pid;
    uid_t uid;
    gid_t gid;
};

enum class PeerCheckStep {
    credentialsRead,     // the socket's credentials are known and pass
    processPinned,       // the peer's process is held by a pidfd
    executableOpened,    // its executable is open, before the final liveness check
};

struct PeerRefusal {
    pid_t pid;
    std::string reason;
    // Bytes waiting unread in the peer's socket when it was closed.
    std::size_t unreadBytes;
};

// Each runs on the listener's thread.
void setCredentialsOverride(std::function<void(PeerCredentials&)> override);
void setPeerCheckObserver(std::function<void(PeerCheckStep step, pid_t pid)> observer);
void setPeerRefusalObserver(std::function<void(const PeerRefusal& refusal)> observer);
void resetPeerCheckControls();

}  // namespace platform::xpc::test
