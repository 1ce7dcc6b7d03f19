// The names of the applications that use the virtual device, read from the audio server's process
// objects and the platform's process information. No state; every failed read counts as an empty answer.
//
// A process counts for a direction when it runs I/O of that direction and the virtual device is one of
// its devices of that direction. It is named after the application responsible for it (its localized
// name, else its executable's), except that the product's own applications (bundle identifiers beginning
// with "com.northfen.Brume") and the engine's own process are never named.
#pragma once

#include <BrumeCore/AudioDirection.hpp>

#include <HAL/Types.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brume {

// The client names of `direction`: de-duplicated, sorted by code point of their canonical forms. Any
// thread; blocks only on the audio server's property reads.
std::vector<std::string> clientNames(AudioDirection direction);

// The name of one process object, or none.
std::optional<std::string> clientName(platform::hal::AudioObjectID process);

// The name of a process after its executable: the bundle name of the first path component that ends in
// ".app", else the last component.
std::optional<std::string> processName(std::int32_t processIdentifier);

// The same from the bytes of an executable path: up to the first zero byte, invalid UTF-8 repaired.
std::optional<std::string> processNameFromPath(std::string_view pathBytes);

}  // namespace brume
