// Fuzzes the configuration document decoder, node states included. Bad input must end in one of the decoders'
// errors; every accepted document must encode, decode to an equal value and encode to the same bytes again.
#include <BrumeCore/ConfigurationDocument.hpp>
#include <BrumeCore/ConfigurationValidationError.hpp>
#include <BrumeCore/JsonDecodingError.hpp>
#include <BrumeCore/PipelinePresetError.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text{reinterpret_cast<const char*>(data), size};
    std::optional<brume::ConfigurationDocument> document;
    try {
        document = brume::decodeJson<brume::ConfigurationDocument>(text);
    } catch (const brume::JsonDecodingError&) {
        return 0;  // refused with one of the decoders' errors, as it should be; anything else escapes
    } catch (const brume::ConfigurationValidationError&) {
        return 0;
    } catch (const brume::PipelinePresetError&) {
        return 0;
    }
    const auto encoded = brume::encodeJson(document->encode(), brume::JsonKeyOrder::sorted);
    const auto again = brume::decodeJson<brume::ConfigurationDocument>(encoded);
    if (again.schema() != document->schema() || again.pipelines() != document->pipelines() ||
        again.presets() != document->presets()) {
        fault("re-decoded document differs");
    }
    if (brume::encodeJson(again.encode(), brume::JsonKeyOrder::sorted) != encoded) {
        fault("re-encoded document differs");
    }
    return 0;
}
