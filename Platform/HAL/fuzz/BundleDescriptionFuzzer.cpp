// A bundle's Info.plist under arbitrary bytes: either a description naming a plain executable file and a
// factory function, or a load error; never a crash.
#include "BundleDescription.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto result = platform::hal::detail::parseBundleDescription({data, size});
    if (const auto* description = std::get_if<platform::hal::detail::BundleDescription>(&result)) {
        const auto& executable = description->executable;
        if (executable.empty() || executable == ".." || executable.find('/') != std::string::npos ||
            description->factoryFunction.empty()) {
            std::abort();
        }
    }
    return 0;
}
