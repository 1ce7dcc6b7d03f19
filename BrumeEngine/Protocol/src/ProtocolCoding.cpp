// Reading and bounding helpers that the command and event codecs share.
#include "ProtocolCoding.hpp"

#include <BrumeCore/TextRules.hpp>

#include <cstddef>
#include <string_view>

namespace brume::protocolcoding {

UUID decodeUUID(const JsonValueReader& reader) {
    if (const auto id = UUID::make(reader.decode<std::string_view>())) {
        return *id;
    }
    throw reader.dataCorruptedError("Attempted to decode UUID from invalid UUID string.");
}

bool exceedsCharacters(std::string_view text, std::int64_t maximum) {
    const auto bound = static_cast<std::size_t>(maximum);
    // Every character takes at least one byte, so short texts need no counting.
    return text.size() > bound && text::characterCount(text) > bound;
}

}  // namespace brume::protocolcoding
