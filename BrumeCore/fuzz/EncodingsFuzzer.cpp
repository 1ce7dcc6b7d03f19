// Fuzzes the small decoders of outside text under the configuration codecs with the raw bytes: the
// property-list dictionary check, strict Base64 (an accepted text is the one spelling of its bytes), UUID text
// and the parameter text parser (a finite value or its own error).
#include <BrumeCore/AUParameterTextParser.hpp>
#include <BrumeCore/Base64.hpp>
#include <BrumeCore/PropertyList.hpp>
#include <BrumeCore/UUID.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text{reinterpret_cast<const char*>(data), size};
    static_cast<void>(brume::propertylist::isDictionary({data, size}));

    if (const auto bytes = brume::base64::decode(text)) {
        if (brume::base64::encode(*bytes) != text) {
            std::abort();
        }
    }
    if (const auto id = brume::UUID::make(text)) {
        if (brume::UUID::make(id->uuidString()) != id) {
            std::abort();
        }
    }
    try {
        if (!std::isfinite(brume::AUParameterTextParser::parse(text))) {
            std::abort();
        }
    } catch (const brume::AUParameterTextError&) {
    }
    return 0;
}
