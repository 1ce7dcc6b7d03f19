// Where the configuration file lives: <support root>/Brume/configuration.json. The product folder is created on
// the way, and a folder left by the product's former name "Lorvane" is moved into its place when only that exists.
#pragma once

#include <filesystem>

namespace brume::ConfigurationLocation {

// The configuration file under `supportRoot`, the user's application-support folder. Never fails: a failed move
// or folder creation is ignored and shows later as a failing read or write. Any thread, not real-time.
std::filesystem::path fileURL(const std::filesystem::path& supportRoot);

}  // namespace brume::ConfigurationLocation
