// Route-state decoder under arbitrary bytes: refusals are decoding errors, and every accepted state
// re-encodes to a form that decodes to an equal state.
#include <BrumeCore/JsonReader.hpp>
#include <BrumeCore/JsonWriter.hpp>
#include <BrumeCore/RouteState.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<brume::RouteState> state;
    try {
        state = brume::decodeJson<brume::RouteState>(text);
    } catch (const brume::JsonDecodingError&) {
        return 0;
    }
    const auto again = brume::decodeJson<brume::RouteState>(brume::encodeJson(*state));
    if (!(again == *state)) std::abort();
    return 0;
}
