// Reading and bounding helpers that the command and event codecs share.
#pragma once

#include <BrumeCore/JsonReader.hpp>
#include <BrumeCore/UUID.hpp>

#include <cstdint>
#include <string_view>

namespace brume::protocolcoding {

// A UUID text in either case; dataCorrupted at the value's path otherwise.
UUID decodeUUID(const JsonValueReader& reader);

// More than `maximum` user-perceived characters.
bool exceedsCharacters(std::string_view text, std::int64_t maximum);

}  // namespace brume::protocolcoding
