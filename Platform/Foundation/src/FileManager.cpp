// The application-support look-up over the XDG data directory.
#include <Foundation/FileManager.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace platform::foundation {

namespace {

// Resolves the data folder from the environment and, on request, creates it one level at a time.
// Failures from either step leave as a FileManagerError, which wraps an Error and a one-line
// description built once from it. Without the create flag nothing on disk is touched.
std::string standardDescription(const Error& error) {
    return "Error Domain=" + error.domain() + " Code=" + std::to_string(error.code()) + " \"" +
           error.localizedDescription() + "\"";
}

FileManagerError failure(std::int64_t code, const std::string& text) {
    return FileManagerError(Error(FileManagerError::cocoaDomain, code, text));
}

std::filesystem::path dataHome() {
    // An unset, empty or relative value falls through to HOME. With HOME=/home/u the result is
    // /home/u/.local/share.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        return xdg;
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        throw failure(FileManagerError::fileNoSuchFile,
                      "The application support folder couldn't be found: there is no home folder.");
    }
    return std::filesystem::path(home) / ".local" / "share";
}

// mkdir -p with 0700 for every folder made here; existing folders keep their modes.
void makeFolders(const std::filesystem::path& path) {
    std::filesystem::path partial;
    for (const auto& part : path) {
        partial /= part;
        // Creating first and checking afterwards lets a folder made by another process in the
        // meantime count as success.
        if (::mkdir(partial.c_str(), 0700) == 0) {
            continue;
        }
        // Saved at once because stat() may overwrite errno, and the message below needs the reason
        // mkdir() failed. stat() follows links, so a link to a folder is accepted while a plain
        // file is not.
        const int error = errno;
        struct stat info {};
        if (error == EEXIST && ::stat(partial.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            continue;
        }
        throw failure(FileManagerError::fileWriteUnknown, "The folder \"" + partial.string() +
                                                              "\" couldn't be created: " + std::strerror(error) + ".");
    }
}

}  // namespace

// The description reads error_, as the parameter has been moved from by then; error_ therefore has
// to be initialised before text_.
FileManagerError::FileManagerError(Error error) : error_(std::move(error)), text_(standardDescription(error_)) {}

FileManager& FileManager::defaultManager() {
    static FileManager manager;
    return manager;
}

std::filesystem::path FileManager::urlForDirectory(SearchPathDirectory, SearchPathDomain, bool create) {
    const auto folder = dataHome();
    if (create) {
        makeFolders(folder);
    }
    return folder;
}

}  // namespace platform::foundation
