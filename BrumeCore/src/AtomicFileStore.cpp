// Atomic file replacement with POSIX calls: mkdir and chmod for the folders, open/write/fsync for the temporary
// file, rename over the target.
#include <BrumeCore/AtomicFileStore.hpp>
#include <BrumeCore/UUID.hpp>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace brume {
namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code{error, std::generic_category()});
}

bool isDirectory(const std::filesystem::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates `folder` and any missing ancestors. New folders are chmod-ed to 0700 afterwards because mkdir's mode is
// filtered by the umask, and a restrictive umask must not leave the owner without access.
void createFolders(const std::filesystem::path& folder) {
    if (folder.empty() || isDirectory(folder)) {
        return;
    }
    createFolders(folder.parent_path());
    if (::mkdir(folder.c_str(), 0700) != 0) {
        const int error = errno;
        if (error == EEXIST && isDirectory(folder)) {
            return;  // made by someone else in the meantime
        }
        fail("cannot create folder", folder, error);
    }
    if (::chmod(folder.c_str(), 0700) != 0) {
        fail("cannot set folder permissions", folder, errno);
    }
}

// Closes the descriptor and removes the temporary file; both best effort, on the failure paths.
void discard(int& descriptor, const std::filesystem::path& temporary) noexcept {
    if (descriptor >= 0) {
        ::close(descriptor);
        descriptor = -1;
    }
    ::unlink(temporary.c_str());
}

}  // namespace

void AtomicFileStore::write(std::span<const std::uint8_t> bytes) const {
    const auto folder = fileURL_.parent_path();
    createFolders(folder);

    std::string name{"."};
    name.append(fileURL_.filename().string()).append(".").append(UUID{}.uuidString()).append(".tmp");
    const auto temporary = folder / name;
    int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) {
        ::unlink(temporary.c_str());
        throw AtomicFileStoreError{AtomicFileStoreError::Case::temporaryFileCreationFailed};
    }
    // The umask can only have taken bits away; put back exactly owner read and write.
    if (::fchmod(descriptor, 0600) != 0) {
        const int error = errno;
        discard(descriptor, temporary);
        fail("cannot set file permissions", temporary, error);
    }

    std::size_t written = 0;
    while (written < bytes.size()) {
        const auto result = ::write(descriptor, bytes.data() + written, bytes.size() - written);
        if (result < 0) {
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            discard(descriptor, temporary);
            fail("cannot write file", temporary, error);
        }
        written += static_cast<std::size_t>(result);
    }
    if (::fsync(descriptor) != 0) {
        const int error = errno;
        discard(descriptor, temporary);
        fail("cannot flush file", temporary, error);
    }
    // One rename both replaces an existing target and moves the file into place when there is none.
    if (::rename(temporary.c_str(), fileURL_.c_str()) != 0) {
        const int error = errno;
        discard(descriptor, temporary);
        fail("cannot replace file", fileURL_, error);
    }
    ::close(descriptor);
}

}  // namespace brume
