// Executable paths as the process-path call hands them over: any bytes, a name or none, never a crash. A
// name that comes back is well-formed UTF-8 and holds no path separator unless it is the root itself.
#include <Control/AudioClientNames.hpp>

#include <CoreFoundation/String.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto name = brume::processNameFromPath(bytes);
    if (name) {
        if (name->empty() || (*name != "/" && name->find('/') != std::string::npos)) {
            std::abort();
        }
        const auto text = platform::cf::stringCreateWithUTF8(*name);  // null for malformed UTF-8
        if (text == nullptr) {
            std::abort();
        }
        platform::cf::release(text);
    }
    return 0;
}
