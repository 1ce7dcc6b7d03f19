// Raw values of RouteFidelity.
#include <BrumeCore/RouteFidelity.hpp>

namespace brume {

// Maps the two fidelities to fixed texts and back; the JSON coding goes through the same pair, so
// an encoded fidelity decodes to itself.
std::string_view rawValue(RouteFidelity fidelity) noexcept {
    switch (fidelity) {
        case RouteFidelity::processed:
            return "processed";
        case RouteFidelity::bitPerfect:
            return "bitPerfect";
    }
    // Reached only by an enum value outside the two cases.
    return "processed";
}

std::optional<RouteFidelity> makeRouteFidelity(std::string_view text) noexcept {
    // The match is exact: "BitPerfect" or an empty text yields nullopt, which decode turns into a
    // thrown data error.
    if (text == "processed") return RouteFidelity::processed;
    if (text == "bitPerfect") return RouteFidelity::bitPerfect;
    return std::nullopt;
}

RouteFidelity JsonCoding<RouteFidelity>::decode(const JsonValueReader& reader) {
    const auto text = reader.decode<std::string>();
    if (const auto fidelity = makeRouteFidelity(text)) return *fidelity;
    throw reader.dataCorruptedError("Cannot initialize RouteFidelity from invalid String value " + text);
}

void JsonCoding<RouteFidelity>::encode(JsonEncoder& encoder, const RouteFidelity& fidelity) {
    encoder.write(rawValue(fidelity));
}

JsonValue JsonCoding<RouteFidelity>::encode(const RouteFidelity& fidelity) { return JsonValue(rawValue(fidelity)); }

}  // namespace brume
