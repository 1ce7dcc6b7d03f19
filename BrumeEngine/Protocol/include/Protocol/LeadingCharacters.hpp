// leadingCharacters: a text cut to its first user-perceived characters (extended grapheme clusters), never
// inside one. Error events and the error descriptions of replies are bounded this way.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brume {

// The text itself when it has at most `maximumCharacters` characters, else its longest prefix of exactly
// that many. Bytes that are not UTF-8 never make it fail. Any thread; allocates.
std::string leadingCharacters(std::string_view text, std::size_t maximumCharacters);

}  // namespace brume
