// Process paths and the responsible process: the table's answer for simulated processes, the real
// system's (/proc) for the rest.
#include <AppKit/ProcessInformation.hpp>

#include "ProcessTable.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

extern "C" {
// Found by name among the loaded images; see ProcessInformation.hpp.
__attribute__((visibility("default"))) int responsibility_get_pid_responsible_for_pid(int pid);
}

// Answers process questions from the simulated table first, so a simulated identifier hides a real
// process with the same number. A process without a recorded responsible process, or one not in
// the table, is responsible for itself.
int responsibility_get_pid_responsible_for_pid(int pid) {
    if (const auto process = platform::appkit::detail::simulatedProcess(pid)) {
        return process->responsibleProcess.value_or(pid);
    }
    return pid;
}

namespace platform::appkit {

namespace {

// Returns the bytes copied without the terminator; 0 means that nothing was written.
int copyPath(const std::string& path, void* buffer, std::uint32_t size) {
    if (buffer == nullptr || size == 0 || path.empty()) {
        return 0;
    }
    // One byte is kept for the terminator: a size of 6 copies 5 characters, so
    // "/usr/libexec/helper" becomes "/usr/".
    const auto count = std::min<std::size_t>(path.size(), size - 1);
    std::memcpy(buffer, path.data(), count);
    static_cast<char*>(buffer)[count] = '\0';
    return static_cast<int>(count);
}

}  // namespace

int processPath(std::int32_t processIdentifier, void* buffer, std::uint32_t size) {
    if (processIdentifier < 1) {
        return 0;
    }
    if (const auto process = detail::simulatedProcess(processIdentifier)) {
        // A simulated process without a path gives 0 and does not fall through to /proc.
        return process->executablePath ? copyPath(*process->executablePath, buffer, size) : 0;
    }
    const auto link = "/proc/" + std::to_string(processIdentifier) + "/exe";
    std::string path(4096, '\0');
    const auto length = readlink(link.c_str(), path.data(), path.size());
    if (length <= 0) {
        return 0;
    }
    // readlink adds no terminator, so its return value is what sets the length.
    path.resize(static_cast<std::size_t>(length));
    return copyPath(path, buffer, size);
}

}  // namespace platform::appkit
