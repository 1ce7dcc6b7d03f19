// The JSON writer: shortest floats, the check for values JSON cannot hold, compact output in field or
// sorted key order.
#include <BrumeCore/JsonWriter.hpp>

#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <system_error>

namespace brume {

JsonValue jsonFloat(float value) {
    if (!std::isfinite(value)) {
        return JsonValue(static_cast<double>(value));  // refused by encodeJson with its path
    }
    char text[32];
    const auto printed = std::to_chars(text, text + sizeof text, value);
    double shortest = 0.0;
    const auto scanned = std::from_chars(text, printed.ptr, shortest);
    // Rounding twice (decimal to double to float) could in principle land elsewhere; keep the exact
    // value then.
    if (printed.ec != std::errc{} || scanned.ec != std::errc{} || static_cast<float>(shortest) != value ||
        std::signbit(shortest) != std::signbit(value)) {
        return JsonValue(static_cast<double>(value));
    }
    return JsonValue(shortest);
}

namespace {

bool isValidUtf8(const std::string& text) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto remaining = static_cast<utf8proc_ssize_t>(text.size());
    while (remaining > 0) {
        utf8proc_int32_t codePoint = 0;
        const utf8proc_ssize_t length = utf8proc_iterate(bytes, remaining, &codePoint);
        if (length <= 0 || codePoint < 0) {
            return false;
        }
        bytes += length;
        remaining -= length;
    }
    return true;
}

// Walks what encoders built; its depth is that of the codecs' own structure.
void check(const JsonValue& value, JsonCodingPath& path) {
    switch (value.type()) {
    case JsonValue::value_t::number_float: {
        const auto number = value.get<double>();
        if (!std::isfinite(number)) {
            throw JsonEncodingError(path, std::string("Unable to encode ") +
                                              (std::isnan(number) ? "NaN" : (number > 0 ? "infinity" : "-infinity")) +
                                              " directly in JSON.");
        }
        break;
    }
    case JsonValue::value_t::string:
        if (!isValidUtf8(value.get_ref<const std::string&>())) {
            throw JsonEncodingError(path, "Unable to encode text that is not valid UTF-8.");
        }
        break;
    case JsonValue::value_t::array: {
        std::size_t index = 0;
        for (const JsonValue& element : value) {
            path.emplace_back(index++);
            check(element, path);
            path.pop_back();
        }
        break;
    }
    case JsonValue::value_t::object:
        for (const auto& [key, member] : value.items()) {
            path.emplace_back(key);
            if (!isValidUtf8(key)) {
                throw JsonEncodingError(path, "Unable to encode a key that is not valid UTF-8.");
            }
            check(member, path);
            path.pop_back();
        }
        break;
    case JsonValue::value_t::binary:
        throw JsonEncodingError(path, "Unable to encode binary data directly in JSON.");
    case JsonValue::value_t::discarded:
        throw JsonEncodingError(path, "Unable to encode a discarded value.");
    case JsonValue::value_t::null:
    case JsonValue::value_t::boolean:
    case JsonValue::value_t::number_integer:
    case JsonValue::value_t::number_unsigned: break;
    }
}

}  // namespace

std::string encodeJson(const JsonValue& value, JsonKeyOrder order) {
    JsonCodingPath path;
    check(value, path);
    try {
        if (order == JsonKeyOrder::sorted) {
            return nlohmann::json(value).dump();
        }
        return value.dump();
    } catch (const nlohmann::json::exception& error) {
        // The check above leaves nothing for the serialiser to refuse; this keeps its errors ours.
        throw JsonEncodingError({}, error.what());
    }
}

}  // namespace brume
