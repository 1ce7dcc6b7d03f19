// Atomic file replacement with POSIX calls: mkdir and chmod for the folders, open/write/fsync for the temporary
// file, rename over the target; opendir, fstatat and unlinkat for the strays of killed writers.
#include <BrumeCore/AtomicFileStore.hpp>
#include <BrumeCore/UUID.hpp>

#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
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

// The standard 36-character form, upper case, as UUID::uuidString writes it.
bool isUpperCaseUUID(std::string_view text) noexcept {
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// Removes what earlier writes to the same target left behind when they were killed before their rename.
// Everything here is best effort: a stray that cannot be inspected or removed stays.
void removeStrays(const std::filesystem::path& folder, std::string_view prefix) noexcept {
    constexpr std::string_view suffix{".tmp"};
    DIR* directory = ::opendir(folder.c_str());
    if (directory == nullptr) {
        return;
    }
    const auto oldest = std::time(nullptr) - std::chrono::seconds{AtomicFileStore::staleTemporaryAge}.count();
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name{entry->d_name};
        if (name.size() != prefix.size() + 36 + suffix.size() || !name.starts_with(prefix) ||
            !name.ends_with(suffix) || !isUpperCaseUUID(name.substr(prefix.size(), 36))) {
            continue;
        }
        struct stat info {};
        if (::fstatat(::dirfd(directory), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
            info.st_mtim.tv_sec < oldest) {
            ::unlinkat(::dirfd(directory), entry->d_name, 0);
        }
    }
    ::closedir(directory);
}

}  // namespace

void AtomicFileStore::write(std::span<const std::uint8_t> bytes) const {
    const auto folder = fileURL_.parent_path();
    createFolders(folder);
    const std::string prefix = "." + fileURL_.filename().string() + ".";
    removeStrays(folder.empty() ? std::filesystem::path{"."} : folder, prefix);

    const auto temporary = folder / (prefix + UUID{}.uuidString() + ".tmp");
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
