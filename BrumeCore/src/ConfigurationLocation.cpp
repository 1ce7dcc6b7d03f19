// The configuration file's location, with the one-time move of the former product folder.
#include <BrumeCore/ConfigurationLocation.hpp>

#include <system_error>

namespace brume::ConfigurationLocation {

std::filesystem::path fileURL(const std::filesystem::path& supportRoot) {
    const auto productFolder = supportRoot / "Brume";
    const auto formerFolder = supportRoot / "Lorvane";
    std::error_code ignored;
    if (!std::filesystem::exists(productFolder, ignored) && std::filesystem::exists(formerFolder, ignored)) {
        std::filesystem::rename(formerFolder, productFolder, ignored);
    }
    std::filesystem::create_directories(productFolder, ignored);
    return productFolder / "configuration.json";
}

}  // namespace brume::ConfigurationLocation
