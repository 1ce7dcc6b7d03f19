// The file manager's one look-up the system makes: the user's application-support folder. Here it is the
// XDG data directory ($XDG_DATA_HOME when it names an absolute path, else ~/.local/share), and every
// folder the look-up creates on the way gets mode 0700. Any thread.
#pragma once

#include <Foundation/Error.hpp>

#include <exception>
#include <filesystem>
#include <string>

namespace platform::foundation {

enum class SearchPathDirectory { applicationSupport };
enum class SearchPathDomain { user };

// A failed look-up, carrying the platform's error object. what() is its standard description.
class FileManagerError : public std::exception {
public:
    static constexpr const char* cocoaDomain = "NSCocoaErrorDomain";
    // The codes the look-up uses: the folder cannot be found, or cannot be created.
    static constexpr std::int64_t fileNoSuchFile = 4;
    static constexpr std::int64_t fileWriteUnknown = 512;

    explicit FileManagerError(Error error);
    const Error& error() const noexcept { return error_; }
    // Error Domain=<domain> Code=<code> "<description>"
    const char* what() const noexcept override { return text_.c_str(); }

private:
    Error error_;
    std::string text_;
};

class FileManager {
public:
    static FileManager& defaultManager();

    // The folder, created (with its missing parents) when `create` is set. Throws FileManagerError when
    // there is no home to put it in, or it cannot be created or is not a folder.
    std::filesystem::path urlForDirectory(SearchPathDirectory directory, SearchPathDomain domain, bool create);

private:
    FileManager() = default;
};

}  // namespace platform::foundation
