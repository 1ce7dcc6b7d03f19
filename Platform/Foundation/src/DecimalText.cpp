// English decimal text from the shortest decimal form of a double (std::to_chars), rounded on those digits,
// as the platform's formatter rounds the decimal it reads from the value rather than its binary expansion.
#include <Foundation/DecimalText.hpp>

#include <charconv>
#include <cmath>

namespace platform::foundation {
namespace {

constexpr std::size_t fractionDigits = 3;

// Adds one to the last digit of a string of decimal digits, carrying as far as needed.
void incrementDigits(std::string& digits) {
    for (auto position = digits.size(); position-- > 0;) {
        if (digits[position] != '9') {
            ++digits[position];
            return;
        }
        digits[position] = '0';
    }
    digits.insert(digits.begin(), '1');
}

}  // namespace

std::string localizedDecimalString(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-\u221E" : "\u221E";
    }
    // The largest double needs 309 integer digits, the smallest 1074 fraction digits.
    char buffer[1100];
    const auto [end, failure] = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::fixed);
    if (failure != std::errc{}) {
        return "NaN";  // cannot happen with this buffer
    }
    const std::string_view shortest{buffer, static_cast<std::size_t>(end - buffer)};
    const auto point = shortest.find('.');
    std::string integer{shortest.substr(0, point)};
    std::string fraction{point == std::string_view::npos ? std::string_view{} : shortest.substr(point + 1)};

    if (fraction.size() > fractionDigits) {
        const char first = fraction[fractionDigits];
        const bool beyondHalf = fraction.find_first_not_of('0', fractionDigits + 1) != std::string::npos;
        const bool lastKeptIsOdd = (fraction[fractionDigits - 1] - '0') % 2 == 1;
        const bool up = first > '5' || (first == '5' && (beyondHalf || lastKeptIsOdd));
        fraction.resize(fractionDigits);
        if (up) {
            std::string all = integer + fraction;
            incrementDigits(all);
            integer = all.substr(0, all.size() - fractionDigits);
            fraction = all.substr(all.size() - fractionDigits);
        }
    }
    while (!fraction.empty() && fraction.back() == '0') {
        fraction.pop_back();
    }

    std::string out;
    if (value < 0 && (fraction.size() > 0 || integer.find_first_not_of('0') != std::string::npos)) {
        out += '-';
    }
    for (std::size_t i = 0; i < integer.size(); ++i) {
        if (i > 0 && (integer.size() - i) % 3 == 0) {
            out += ',';
        }
        out += integer[i];
    }
    if (!fraction.empty()) {
        out += '.';
        out += fraction;
    }
    return out;
}

}  // namespace platform::foundation
