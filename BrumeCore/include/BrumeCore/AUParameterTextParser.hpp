// Parsing of a parameter value typed by the user: one number in the C library's syntax, nothing else.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string_view>

namespace brume {

class AUParameterTextError : public std::exception {
public:
    enum class Case { empty, invalid, nonFinite };

    explicit AUParameterTextError(Case value) noexcept : case_(value) {}
    Case kind() const noexcept { return case_; }
    const char* what() const noexcept override;

    friend bool operator==(const AUParameterTextError& lhs, const AUParameterTextError& rhs) noexcept {
        return lhs.case_ == rhs.case_;
    }

private:
    Case case_;
};

namespace AUParameterTextParser {

// The 32-bit float written in `text` after trimming white space and line breaks: the whole text in `strtof`
// syntax of the C locale (decimal or hexadecimal). No range or unit is applied. Throws AUParameterTextError:
// `empty` when nothing is left after trimming, `invalid` when the syntax does not take every character,
// `nonFinite` for infinity, not-a-number and literals beyond the float range. Any thread.
float parse(std::string_view text);

}  // namespace AUParameterTextParser
}  // namespace brume

template <>
struct std::hash<brume::AUParameterTextError> {
    std::size_t operator()(const brume::AUParameterTextError& error) const noexcept {
        return static_cast<std::size_t>(error.kind());
    }
};
