// Immutable file URLs: a file-system path and whether it names a directory (a bundle, say). Equality compares
// both. No property list can carry one.
#pragma once

#include <CoreFoundation/Base.hpp>

#include <string>
#include <string_view>

namespace platform::cf {

struct URLObject;
using URLRef = const URLObject*;

TypeID urlGetTypeID() noexcept;
// Null for an empty path or one that is not well-formed UTF-8.
URLRef urlCreateWithFileSystemPath(std::string_view path, bool isDirectory);
// Empty for null.
std::string urlGetFileSystemPath(URLRef url);
bool urlHasDirectoryPath(URLRef url) noexcept;

}  // namespace platform::cf
