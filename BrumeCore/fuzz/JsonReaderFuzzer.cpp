// Feeds arbitrary bytes to the JSON reader, reads every value it finds as every scalar type, and checks
// that whatever reads also writes, streamed and through a tree alike, and reads back unchanged. Any
// exception other than the reader's own errors, or a round trip that changes a value, is a finding.
#include <BrumeCore/JsonReader.hpp>
#include <BrumeCore/JsonWriter.hpp>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace brume;

template <typename T>
void readAndRoundTrip(const JsonValueReader& reader) {
    T value{};
    try {
        value = reader.decode<T>();
    } catch (const JsonDecodingError&) {
        return;
    }
    const std::string text = encodeJson(toJsonValue(value));
    if (encodeJson(value) != text) {  // streamed and tree-built text must agree
        std::abort();
    }
    const T again = decodeJson<T>(text);
    if constexpr (std::is_same_v<T, float>) {
        if (std::bit_cast<std::uint32_t>(again) != std::bit_cast<std::uint32_t>(value)) {
            std::abort();
        }
    } else if constexpr (std::is_same_v<T, double>) {
        if (std::bit_cast<std::uint64_t>(again) != std::bit_cast<std::uint64_t>(value)) {
            std::abort();
        }
    } else if (again != value) {
        std::abort();
    }
}

void walk(const JsonValueReader& reader) {
    readAndRoundTrip<bool>(reader);
    readAndRoundTrip<std::string>(reader);
    readAndRoundTrip<std::uint32_t>(reader);
    readAndRoundTrip<std::uint64_t>(reader);
    readAndRoundTrip<std::int32_t>(reader);
    readAndRoundTrip<std::int64_t>(reader);
    readAndRoundTrip<float>(reader);
    readAndRoundTrip<double>(reader);
    try {
        const JsonKeyedReader object = reader.object();
        for (const std::string& key : object.keys()) {
            walk(object.value(key));
            (void)object.optional<std::string>(key);
        }
        (void)object.require<std::uint32_t>("type");
    } catch (const JsonDecodingError&) {
    }
    try {
        JsonArrayReader array = reader.array();
        while (!array.isAtEnd()) {
            walk(array.nextValue());
        }
        (void)array.nextValue();  // past the end
    } catch (const JsonDecodingError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const JsonDocument document = JsonDocument::parse(text);
        walk(document.root());
    } catch (const JsonDecodingError& error) {
        if (error.debugDescription().empty()) {
            std::abort();
        }
    }
    return 0;
}
