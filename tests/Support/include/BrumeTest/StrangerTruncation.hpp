// Truncating shared region files from another process, for the tests that prove a shrinking mapping never
// takes down the process that maps it.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace brume::test {

// Truncates the files to nothing from another process: as the user nobody when we are root, as ourselves
// otherwise. The child only makes system calls, as a fork of a threaded process must.
inline void truncateAsStranger(const std::string& first, const std::string& second) {
    const char* paths[] = {first.c_str(), second.c_str()};
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        constexpr long nobody = 65534;
        if (geteuid() == 0 && (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setgid, nobody) != 0 ||
                               syscall(SYS_setuid, nobody) != 0 || geteuid() == 0)) {
            _exit(2);
        }
        for (const char* path : paths) {
            const int descriptor = open(path, O_RDWR | O_CLOEXEC);
            if (descriptor < 0 || ftruncate(descriptor, 0) != 0) {
                _exit(3);
            }
            close(descriptor);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace brume::test
