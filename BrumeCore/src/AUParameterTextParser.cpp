// Parameter text parsing with strtof in the C locale, whatever the process locale is.
#include <BrumeCore/AUParameterTextParser.hpp>
#include <BrumeCore/TextRules.hpp>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <string>

namespace brume {

const char* AUParameterTextError::what() const noexcept {
    switch (case_) {
    case Case::empty:
        return "empty";
    case Case::invalid:
        return "invalid";
    case Case::nonFinite:
        return "nonFinite";
    }
    return "unknown";
}

namespace AUParameterTextParser {
namespace {

locale_t cLocale() {
    // Created once and kept for the life of the process.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

float parse(std::string_view text) {
    const std::string trimmed = text::trimmingWhitespaceAndNewlines(text);
    if (trimmed.empty()) {
        throw AUParameterTextError{AUParameterTextError::Case::empty};
    }
    char* end = nullptr;
    const float value = strtof_l(trimmed.c_str(), &end, cLocale());
    // A NUL inside the text also stops the parse short of the end.
    if (end != trimmed.c_str() + trimmed.size()) {
        throw AUParameterTextError{AUParameterTextError::Case::invalid};
    }
    if (!std::isfinite(value)) {
        throw AUParameterTextError{AUParameterTextError::Case::nonFinite};
    }
    return value;
}

}  // namespace AUParameterTextParser
}  // namespace brume
