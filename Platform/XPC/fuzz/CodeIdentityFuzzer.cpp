// The code identity reader under arbitrary executable images: an identity of two well-formed texts, or
// a reason; never a crash and never a read outside the image.
#include "CodeIdentity.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace platform::xpc::detail;
    const auto result = readCodeIdentity(std::span<const std::uint8_t>(data, size));
    if (const auto* identity = std::get_if<CodeIdentity>(&result)) {
        for (const auto* text : {&identity->identifier, &identity->teamIdentifier}) {
            if (text->empty() || text->size() > maximumIdentityBytes || text->find('\0') != std::string::npos) {
                std::abort();
            }
        }
    } else if (std::get<std::string>(result).empty()) {
        std::abort();
    }
    return 0;
}
