// One read per readiness of standard input.
#include "StandardInput.hpp"

#include <cerrno>

#include <unistd.h>

namespace brume::nowplaying {

// Stops after one successful read because another could block the caller's serial queue; 300
// waiting bytes take two calls, 256 then 44.
bool consumeStandardInput(int fd) {
    char scratch[256];
    for (;;) {
        const auto got = ::read(fd, scratch, sizeof scratch);
        if (got > 0) {
            return true;
        }
        if (got == 0) {
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        // Any other error, such as EBADF from a closed descriptor, gives false.
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

}  // namespace brume::nowplaying
