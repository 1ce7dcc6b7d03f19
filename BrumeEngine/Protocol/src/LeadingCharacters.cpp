// leadingCharacters over the core library's grapheme counting. A cluster boundary depends only on what
// precedes it, so the clusters of a prefix are those of the whole text: the count of a prefix grows with
// its length, and the longest prefix of at most N characters is found by bisection over scalar boundaries.
#include <Protocol/LeadingCharacters.hpp>

#include <BrumeCore/TextRules.hpp>

namespace brume {
namespace {

bool isContinuationByte(char byte) noexcept { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::string leadingCharacters(std::string_view text, std::size_t maximumCharacters) {
    // Every character takes at least one byte.
    if (text.size() <= maximumCharacters || text::characterCount(text) <= maximumCharacters) {
        return std::string(text);
    }
    // Invariant: the prefix of `fits` bytes has at most maximumCharacters characters, that of `tooLong` more.
    std::size_t fits = 0;
    std::size_t tooLong = text.size();
    for (;;) {
        std::size_t middle = fits + (tooLong - fits) / 2;
        while (middle > fits && isContinuationByte(text[middle])) {
            --middle;
        }
        if (middle == fits) {
            middle = fits + 1;
            while (middle < tooLong && isContinuationByte(text[middle])) {
                ++middle;
            }
            if (middle == tooLong) {
                break;
            }
        }
        if (text::characterCount(text.substr(0, middle)) <= maximumCharacters) {
            fits = middle;
        } else {
            tooLong = middle;
        }
    }
    return std::string(text.substr(0, fits));
}

}  // namespace brume
