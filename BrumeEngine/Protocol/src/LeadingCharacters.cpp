// leadingCharacters over the core library's grapheme iteration: one pass that stops where the character past
// the limit begins, however long the text.
#include <Protocol/LeadingCharacters.hpp>

#include <BrumeCore/TextRules.hpp>

namespace brume {
namespace {

bool isContinuationByte(char byte) noexcept { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::string leadingCharacters(std::string_view text, std::size_t maximumCharacters) {
    std::size_t length = text::characterPrefixLength(text, maximumCharacters);
    // Cuts fall only before a lead byte: a cut before stray continuation bytes (not UTF-8) moves back to
    // where their run begins.
    while (length > 0 && length < text.size() && isContinuationByte(text[length])) {
        --length;
    }
    return std::string(text.substr(0, length));
}

}  // namespace brume
