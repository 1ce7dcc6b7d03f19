// Decodes arbitrary bytes as each vocabulary type with a JSON form (direction, device identity,
// component identity and descriptor). Only the reader's and the validation errors may come out, and a
// value that decodes must encode and decode back to an equal value with the same texts.
#include <BrumeCore/AUComponentDescriptor.hpp>
#include <BrumeCore/AUComponentIdentity.hpp>
#include <BrumeCore/AudioDeviceIdentity.hpp>
#include <BrumeCore/AudioDirection.hpp>
#include <BrumeCore/ConfigurationValidationError.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using namespace brume;

template <typename T>
void roundTrip(std::string_view text) {
    try {
        const T value = decodeJson<T>(text);
        for (JsonKeyOrder order : {JsonKeyOrder::fieldOrder, JsonKeyOrder::sorted}) {
            const T again = decodeJson<T>(encodeJson(value, order));
            if (!(again == value)) {
                std::abort();
            }
            if constexpr (std::is_same_v<T, AUComponentDescriptor>) {
                if (again.displayName() != value.displayName()) {
                    std::abort();
                }
            }
        }
    } catch (const JsonDecodingError&) {
    } catch (const ConfigurationValidationError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    roundTrip<AudioDirection>(text);
    roundTrip<AudioDeviceIdentity>(text);
    roundTrip<AUComponentIdentity>(text);
    roundTrip<AUComponentDescriptor>(text);
    return 0;
}
