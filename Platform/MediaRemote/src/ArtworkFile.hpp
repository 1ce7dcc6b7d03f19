// The artwork behind a player's art URL: only a local file (a "file" URL without a host, or with
// "localhost") is read, and only when it is a regular file; anything else has no artwork.
#pragma once

#include <CoreFoundation/Data.hpp>

#include <filesystem>
#include <optional>
#include <string_view>

namespace platform::mediaremote {

// The local path a "file" URL names (percent escapes decoded); none for any other URL, a remote host, a
// malformed escape, or a NUL inside the path.
std::optional<std::filesystem::path> localPathForURL(std::string_view url);

// The file's bytes as a data object; null when the URL names no local file or it cannot be read whole.
cf::Retained<cf::DataRef> artworkForURL(std::string_view url);

}  // namespace platform::mediaremote
