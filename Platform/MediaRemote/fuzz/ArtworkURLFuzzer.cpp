// Art URLs come from any player on the session bus: decoding one never crashes, and a path it yields is
// absolute and free of NUL characters.
#include "ArtworkFile.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view url{reinterpret_cast<const char*>(data), size};
    if (const auto path = platform::mediaremote::localPathForURL(url)) {
        const auto& text = path->native();
        if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos) {
            std::abort();
        }
    }
    return 0;
}
