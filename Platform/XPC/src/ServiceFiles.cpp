// The service directory: where it is, its check, and the names inside it.
#include "ServiceFiles.hpp"

#include <XPC/ServiceDirectory.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

namespace platform::xpc {
namespace {

// Chooses the directory that holds the services' files, checks it and hands it out as an open
// handle. A setting made by the program is consulted first, then the environment, then a per-user
// path under /tmp. Opening inspects the path, opens it, and then confirms through the descriptor
// that it is still the same private directory. Socket addresses are built from that descriptor, so
// they depend on the handle staying open and on a name that has passed the name check.
struct DirectorySetting {
    std::mutex mutex;
    std::optional<std::filesystem::path> directory;
};

// Never destroyed: connection threads may still look it up while the process exits.
DirectorySetting& setting() {
    static auto* value = new DirectorySetting;
    return *value;
}

// The mask drops the file type bits and leaves at most four octal digits, so the buffer suffices:
// a directory's 040755 becomes "0755".
std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

// Affects later lookups only; handles already open keep their directory. An empty optional brings
// back the choice by environment.
void setServiceDirectory(std::optional<std::filesystem::path> directory) {
    std::lock_guard lock(setting().mutex);
    setting().directory = std::move(directory);
}

std::filesystem::path serviceDirectory() {
    {
        std::lock_guard lock(setting().mutex);
        if (setting().directory) {
            return *setting().directory;
        }
    }
    if (const char* configured = std::getenv(std::string(serviceDirectoryVariable).c_str());
        configured != nullptr && *configured != '\0') {
        // Returned as it stands, even if relative: ServiceDirectoryHandle::open rejects that with
        // an error, so a mistaken setting is reported and not silently replaced.
        return configured;
    }
    // A value that is unset, empty or relative is passed over in favour of the /tmp path, which
    // for uid 1000 is /tmp/platform-xpc-1000.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        return std::filesystem::path(runtime) / "platform-xpc";
    }
    return "/tmp/platform-xpc-" + std::to_string(::geteuid());
}

namespace detail {

// With no slash allowed and no leading dot, a name can neither leave the directory nor be "..".
// The length limit is also what socketAddress relies on. The empty test comes first because
// front() needs a character.
void checkServiceName(std::string_view name) {
    bool valid = !name.empty() && name.size() <= maximumServiceNameBytes && name.front() != '.';
    for (char c : name) {
        valid = valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '-' || c == '_');
    }
    if (!valid) {
        throw ServiceError(ServiceError::Case::invalidServiceName, std::string(name));
    }
}

std::shared_ptr<ServiceDirectoryHandle> ServiceDirectoryHandle::open(bool create) {
    const std::filesystem::path path = serviceDirectory();
    const std::string text = path.string();
    const auto unsafe = [&](std::string why) {
        return ServiceError(ServiceError::Case::unsafeDirectory, text, std::move(why));
    };
    if (!path.is_absolute()) {
        throw unsafe("it is not an absolute path");
    }
    struct stat before {};
    bool created = false;
    if (::lstat(text.c_str(), &before) != 0) {
        if (errno != ENOENT) {
            throw ServiceError(ServiceError::Case::systemError, text, "lstat", errno);
        }
        if (!create) {
            throw unsafe("it does not exist");
        }
        // EEXIST means someone else made the directory after the lstat. It is then treated like
        // one found in place: `created` stays false, its mode is left alone, and the second lstat
        // supplies the facts to check.
        if (::mkdir(text.c_str(), 0700) == 0) {
            created = true;
        } else if (errno != EEXIST) {
            throw ServiceError(ServiceError::Case::systemError, text, "mkdir", errno);
        }
        if (::lstat(text.c_str(), &before) != 0) {
            throw ServiceError(ServiceError::Case::systemError, text, "lstat", errno);
        }
    }
    if (S_ISLNK(before.st_mode)) {
        throw unsafe("it is a symbolic link");
    }
    if (!S_ISDIR(before.st_mode)) {
        throw unsafe("it is not a directory");
    }
    if (before.st_uid != ::geteuid()) {
        throw unsafe("it belongs to uid " + std::to_string(before.st_uid) + ", not to uid " +
                     std::to_string(::geteuid()));
    }
    const int fd = ::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        throw ServiceError(ServiceError::Case::systemError, text, "open", errno);
    }
    // Takes the descriptor over at once, so the throws below close it.
    auto handle = std::make_shared<ServiceDirectoryHandle>(fd, path, before.st_dev, before.st_ino);
    // The umask may have taken bits from a directory made here; one found in place is never changed.
    if (created && (before.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        throw ServiceError(ServiceError::Case::systemError, text, "fchmod", errno);
    }
    struct stat after {};
    if (::fstat(fd, &after) != 0) {
        throw ServiceError(ServiceError::Case::systemError, text, "fstat", errno);
    }
    // The checks above looked at a path, while the descriptor is what will be used. Equal device
    // and inode show that both are the same directory.
    if (after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
        throw unsafe("it changed while it was checked");
    }
    // Uses the mode read after any fchmod. 0700 & 077 is 0 and passes; 0755 & 077 is 055 and is
    // refused.
    if ((after.st_mode & 077) != 0) {
        throw unsafe("other users can reach it (mode " + modeText(after.st_mode) + ")");
    }
    return handle;
}

ServiceDirectoryHandle::~ServiceDirectoryHandle() {
    ::close(fd_);
}

// The address names a descriptor of this process, so it is good only while this handle is open.
// The name must already have passed checkServiceName, since the copy below has no length test of
// its own.
sockaddr_un ServiceDirectoryHandle::socketAddress(std::string_view name) const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = "/proc/self/fd/" + std::to_string(fd_) + "/" + socketFileName(name);
    // The longest path is 14 characters of prefix, 10 digits, a slash, 64 bytes of name and 5 of
    // ".sock", 94 in all. The strict comparison leaves room for the terminator.
    static_assert(sizeof(address.sun_path) > 14 + 10 + 1 + maximumServiceNameBytes + 5);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

}  // namespace detail
}  // namespace platform::xpc
