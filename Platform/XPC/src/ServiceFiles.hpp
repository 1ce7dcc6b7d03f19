// The files of a service in the service directory: the checked directory itself (held open, and reached
// through /proc/self/fd so that a socket path is short and cannot be redirected after the check), the
// socket "<name>.sock" and the lock file "<name>.lock".
#pragma once

#include <XPC/ServiceError.hpp>

#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace platform::xpc::detail {

inline constexpr std::size_t maximumServiceNameBytes = 64;

// Letters, digits, '.', '-' and '_', not starting with '.', at most 64 bytes; else throws
// ServiceError::invalidServiceName.
void checkServiceName(std::string_view name);

class ServiceDirectoryHandle {
public:
    // Opens the current service directory after checking it (owner, mode, not a link); `create` makes it
    // (0700) when missing. Throws ServiceError::unsafeDirectory or systemError.
    static std::shared_ptr<ServiceDirectoryHandle> open(bool create);

    ~ServiceDirectoryHandle();
    ServiceDirectoryHandle(const ServiceDirectoryHandle&) = delete;
    ServiceDirectoryHandle& operator=(const ServiceDirectoryHandle&) = delete;

    int descriptor() const noexcept { return fd_; }
    const std::filesystem::path& path() const noexcept { return path_; }
    dev_t device() const noexcept { return device_; }
    ino_t inode() const noexcept { return inode_; }

    // The address of "<name>.sock" in this directory.
    sockaddr_un socketAddress(std::string_view name) const;

    ServiceDirectoryHandle(int fd, std::filesystem::path path, dev_t device, ino_t inode)
        : fd_(fd), path_(std::move(path)), device_(device), inode_(inode) {}

private:
    int fd_;
    std::filesystem::path path_;
    dev_t device_;
    ino_t inode_;
};

inline std::string socketFileName(std::string_view name) { return std::string(name) + ".sock"; }
inline std::string lockFileName(std::string_view name) { return std::string(name) + ".lock"; }

}  // namespace platform::xpc::detail
