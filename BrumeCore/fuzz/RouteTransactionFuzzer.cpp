// Route-transaction decoder under arbitrary bytes: refusals are decoding or configuration errors,
// the validator copes with whatever decodes, and an accepted transaction round-trips to an equal one.
#include <BrumeCore/ConfigurationValidationError.hpp>
#include <BrumeCore/JsonReader.hpp>
#include <BrumeCore/JsonWriter.hpp>
#include <BrumeCore/PipelineValidator.hpp>
#include <BrumeCore/RouteTransaction.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<brume::RouteTransaction> transaction;
    try {
        transaction = brume::decodeJson<brume::RouteTransaction>(text);
    } catch (const brume::JsonDecodingError&) {
        return 0;
    } catch (const brume::ConfigurationValidationError&) {
        return 0;
    }
    (void)brume::PipelineValidator::validate(*transaction);
    const auto again = brume::decodeJson<brume::RouteTransaction>(brume::encodeJson(*transaction));
    if (!(again == *transaction)) std::abort();
    return 0;
}
