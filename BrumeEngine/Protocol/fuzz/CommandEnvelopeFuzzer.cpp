// Command-envelope reader under arbitrary bytes: refusals are protocol errors, JSON decoding errors or the
// embedded values' own errors and nothing else escapes; an accepted envelope writes again, reads back equal
// and writes the same bytes once more.
#include <Protocol/EngineCommandEnvelope.hpp>
#include <Protocol/EngineProtocolError.hpp>

#include <BrumeCore/ConfigurationValidationError.hpp>
#include <BrumeCore/JsonDecodingError.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::optional<brume::EngineCommandEnvelope> envelope;
    try {
        envelope = brume::EngineCommandEnvelope::fromJsonBytes(bytes);
    } catch (const brume::EngineProtocolError&) {
        return 0;
    } catch (const brume::JsonDecodingError&) {
        return 0;
    } catch (const brume::ConfigurationValidationError&) {
        return 0;
    }
    const std::string written = envelope->toJsonBytes();
    const auto again = brume::EngineCommandEnvelope::fromJsonBytes(written);
    if (!(again == *envelope)) std::abort();
    if (again.toJsonBytes() != written) std::abort();
    return 0;
}
