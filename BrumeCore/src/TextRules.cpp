// Text rules over utf8proc.
#include <BrumeCore/TextRules.hpp>

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace brume::text {
namespace {

// One decoding step. Callers advance by length, and use valid to tell a broken byte from a genuine
// U+FFFD in the text.
struct Scalar {
    char32_t value;
    std::size_t length;  // bytes taken from the text
    bool valid;
};

// One scalar at the start of `text` (not empty). An invalid byte stands for itself as U+FFFD.
Scalar decodeScalar(std::string_view text) noexcept {
    utf8proc_int32_t codepoint = 0;
    const auto taken = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                        static_cast<utf8proc_ssize_t>(text.size()), &codepoint);
    // A decoding error still consumes one byte, so the loops over the text always move forward and
    // resume at the next byte.
    if (taken <= 0) {
        return {U'\uFFFD', 1, false};
    }
    return {static_cast<char32_t>(codepoint), static_cast<std::size_t>(taken), true};
}

bool isASCII(std::string_view text) noexcept {
    // Where char is signed, a byte such as 0xC3 is negative and would pass the comparison without
    // the cast.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void appendScalar(std::string& out, char32_t scalar) {
    utf8proc_uint8_t buffer[4];
    const auto length = utf8proc_encode_char(static_cast<utf8proc_int32_t>(scalar), buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

}  // namespace

bool isWhitespaceOrNewline(char32_t scalar) noexcept {
    // Tab to carriage return and U+0085 are control characters in Unicode, so the separator
    // categories below would miss them.
    if ((scalar >= 0x09 && scalar <= 0x0D) || scalar == 0x85) {
        return true;
    }
    if (scalar > 0x10FFFF) {
        return false;
    }
    // The separator categories take in the no-break space U+00A0 and the line separator U+2028,
    // but not the zero width space U+200B, which is a format character.
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(scalar))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
        return true;
    default:
        return false;
    }
}

std::string trimmingWhitespaceAndNewlines(std::string_view text) {
    // Leading end: walk forward scalar by scalar.
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto scalar = decodeScalar(text.substr(begin));
        if (!scalar.valid || !isWhitespaceOrNewline(scalar.value)) {
            break;
        }
        begin += scalar.length;
    }
    // Trailing end: remember where the last character that stays ends.
    std::size_t end = begin;
    // UTF-8 is decoded forwards, so the end is found by walking on from begin and moving end past
    // each scalar that stays. For "  a b " begin is 2 and end goes to 3, then 5, which leaves "a
    // b". If everything is blank, end stays at begin and the result is empty.
    for (std::size_t at = begin; at < text.size();) {
        const auto scalar = decodeScalar(text.substr(at));
        at += scalar.length;
        if (!scalar.valid || !isWhitespaceOrNewline(scalar.value)) {
            end = at;
        }
    }
    return std::string{text.substr(begin, end - begin)};
}

// Counts grapheme clusters, not bytes or scalars. The ASCII path skips the Unicode tables:
// "a\r\nb" has four bytes and counts as 3.
std::size_t characterCount(std::string_view text) {
    if (isASCII(text)) {
        // CR LF is the only ASCII pair that forms one cluster.
        std::size_t count = text.size();
        for (std::size_t i = 1; i < text.size(); ++i) {
            if (text[i - 1] == '\r' && text[i] == '\n') {
                --count;
            }
        }
        return count;
    }
    std::size_t count = 0;
    // The state is carried from pair to pair because some breaks depend on more than two scalars,
    // as in a run of flag emoji. It must start at 0 for each text.
    utf8proc_int32_t state = 0;
    utf8proc_int32_t previous = -1;
    for (std::size_t at = 0; at < text.size();) {
        const auto scalar = decodeScalar(text.substr(at));
        at += scalar.length;
        const auto current = static_cast<utf8proc_int32_t>(scalar.value);
        // The first scalar has no predecessor and opens a cluster without a break test.
        if (previous < 0 || utf8proc_grapheme_break_stateful(previous, current, &state)) {
            ++count;
        }
        previous = current;
    }
    return count;
}

// Returns a length in bytes that never cuts a cluster in two. It has to apply the same break rule
// as characterCount for the two to agree.
std::size_t characterPrefixLength(std::string_view text, std::size_t maximumCharacters) {
    std::size_t count = 0;
    utf8proc_int32_t state = 0;
    utf8proc_int32_t previous = -1;
    for (std::size_t at = 0; at < text.size();) {
        const auto scalar = decodeScalar(text.substr(at));
        const auto current = static_cast<utf8proc_int32_t>(scalar.value);
        if (previous < 0 || utf8proc_grapheme_break_stateful(previous, current, &state)) {
            // The limit is tested only when a new cluster starts, so marks that belong to the last
            // allowed character stay with it. For "e", U+0301 and "x" with a maximum of 1 the
            // result is 3: one byte for the letter and two for the mark.
            if (count == maximumCharacters) {
                return at;
            }
            ++count;
        }
        previous = current;
        at += scalar.length;
    }
    return text.size();
}

std::string lowercased(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto scalar = decodeScalar(text.substr(at));
        if (!scalar.valid) {
            // The original byte is kept, since appending the decoded value would replace it with
            // the three bytes of U+FFFD.
            out.push_back(text[at]);
        } else if (scalar.value == 0x0130) {
            // The one unconditional full mapping that differs from the simple one: I with dot above becomes
            // i followed by a combining dot above.
            out.append("i\xCC\x87");
        } else {
            // This mapping is one scalar to one scalar and ignores context, so a capital sigma at
            // the end of a word becomes the ordinary small sigma.
            appendScalar(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(scalar.value))));
        }
        at += scalar.length;
    }
    return out;
}

// Gives the composed normal form (NFC). ASCII text is already in that form and is copied
// unchanged.
std::string canonicalForm(std::string_view text) {
    if (isASCII(text)) {
        return std::string{text};
    }
    utf8proc_uint8_t* composed = nullptr;
    const auto length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                     static_cast<utf8proc_ssize_t>(text.size()), &composed,
                                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    // utf8proc_map allocates the result with malloc and leaves freeing it to the caller. The owner
    // is set up before the string is built, so the buffer is released even if that throws.
    const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner{composed, &std::free};
    if (length < 0) {
        // Not valid UTF-8: such texts only equal themselves.
        return std::string{text};
    }
    return std::string{reinterpret_cast<const char*>(composed), static_cast<std::size_t>(length)};
}

bool canonicallyEqual(std::string_view lhs, std::string_view rhs) {
    if (lhs == rhs) {
        return true;
    }
    // Two differing ASCII texts are each their own canonical form, so they cannot be equal and
    // need no normalising.
    if (isASCII(lhs) && isASCII(rhs)) {
        return false;
    }
    // Here a precomposed é equals an e followed by U+0301.
    return canonicalForm(lhs) == canonicalForm(rhs);
}

}  // namespace brume::text
