// File URL objects: a path and a directory flag.
#include <CoreFoundation/String.hpp>
#include <CoreFoundation/URL.hpp>

#include "Object.hpp"

#include <new>

namespace platform::cf {

// Builds file URL objects from a path and a directory flag, both fixed at construction. Creation
// leans on the string factory for its UTF-8 check, and a null URL reads as an empty path that is
// not a directory.
struct URLObject final : detail::Object {
    URLObject(std::string_view p, bool d) : Object{detail::Kind::url, false}, path{p}, isDirectory{d} {}
    bool sameValue(const Object& other) const noexcept override {
        const auto& that = static_cast<const URLObject&>(other);
        return path == that.path && isDirectory == that.isDirectory;
    }
    const std::string path;
    const bool isDirectory;
};

TypeID urlGetTypeID() noexcept { return static_cast<TypeID>(detail::Kind::url); }

URLRef urlCreateWithFileSystemPath(std::string_view path, bool isDirectory) {
    // The string stand-in owns the UTF-8 check.
    const auto checked = Retained<StringRef>::adopt(stringCreateWithUTF8(path));
    // An empty path is well-formed UTF-8 and would get past the string check, so it is refused
    // separately. The checked string is dropped on return; the URL copies the path itself.
    if (path.empty() || !checked) {
        return nullptr;
    }
    return new (std::nothrow) URLObject{path, isDirectory};
}

std::string urlGetFileSystemPath(URLRef url) { return url == nullptr ? std::string{} : url->path; }

bool urlHasDirectoryPath(URLRef url) noexcept { return url != nullptr && url->isDirectory; }

}  // namespace platform::cf
