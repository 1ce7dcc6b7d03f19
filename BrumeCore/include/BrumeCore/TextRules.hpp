// Text rules shared by every place that bounds, trims or compares user texts: lengths count user-perceived
// characters (extended grapheme clusters), trimming removes Unicode white space and line breaks, case-insensitive
// comparison lowercases with the locale-independent mapping, and equality is canonical equivalence.
//
// Texts are UTF-8. Bytes that are not valid UTF-8 are treated as one character each and passed through unchanged,
// so no input makes these functions fail. All functions are pure and may be called from any thread; they allocate
// and are not real-time safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brume::text {

// True for the characters trimmed from both ends of names and parameter texts: general category Z,
// U+0009 to U+000D and U+0085.
bool isWhitespaceOrNewline(char32_t scalar) noexcept;

// The text without white space and line breaks at either end.
std::string trimmingWhitespaceAndNewlines(std::string_view text);

// Number of extended grapheme clusters (Unicode UAX #29).
std::size_t characterCount(std::string_view text);

// Bytes of the longest prefix with at most `maximumCharacters` characters: the whole text when it has no more,
// else the offset where the next character begins. Reads no further than that character's first scalar.
std::size_t characterPrefixLength(std::string_view text, std::size_t maximumCharacters);

// The full, locale-independent Unicode lowercase mapping.
std::string lowercased(std::string_view text);

// Canonical composition (NFC); canonically equivalent texts have the same form, so it keys hashes.
std::string canonicalForm(std::string_view text);

// Equality by canonical equivalence: an NFC and an NFD spelling of one text compare equal.
bool canonicallyEqual(std::string_view lhs, std::string_view rhs);

}  // namespace brume::text
