// The JSON writer every codec of the system encodes through.
//
// Codecs build a JsonValue (objects keep their keys in the order written, i.e. field order) with
// toJsonValue() or a JsonObjectWriter, and encodeJson() turns it into compact UTF-8 text: in field
// order for the control protocol, with the keys of every object in ascending order for the
// configuration file. The writer refuses non-finite numbers and text that is not UTF-8 with a
// JsonEncodingError naming the path; it never writes a silent null, and nothing is written on failure.
//
//     JsonObjectWriter object;
//     object.write("uid", uid).write("name", name);
//     object.writeIfPresent("sampleRate", sampleRate);        // key left out when absent
//     return std::move(object).take();
#pragma once

#include <BrumeCore/JsonCoding.hpp>
#include <BrumeCore/JsonEncodingError.hpp>

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace brume {

// What encoders build: objects keep their keys in insertion order.
using JsonValue = nlohmann::ordered_json;

enum class JsonKeyOrder : std::uint8_t {
    fieldOrder,  // as written (the control protocol)
    sorted,      // ascending at every level (the configuration file)
};

namespace detail {
template <typename T>
concept HasJsonCodingEncode = requires(const T& value) {
    { JsonCoding<T>::encode(value) } -> std::convertible_to<JsonValue>;
};
template <typename T>
concept HasMemberEncode = requires(const T& value) {
    { value.encode() } -> std::convertible_to<JsonValue>;
};
template <typename T>
struct IsStdOptionalValue : std::false_type {};
template <typename T>
struct IsStdOptionalValue<std::optional<T>> : std::true_type {};
template <typename T>
struct IsStdVectorValue : std::false_type {};
template <typename T, typename A>
struct IsStdVectorValue<std::vector<T, A>> : std::true_type {};
template <typename>
inline constexpr bool kAlwaysFalseValue = false;
}  // namespace detail

// A float as the double closest to its shortest decimal form, so it is written as 0.1 and not as
// 0.10000000149011612; it reads back as the same float.
JsonValue jsonFloat(float value);

// The JSON value of bool, text, any integer, float, double, JsonValue, std::vector<U> (an array),
// std::optional<U> (null when empty; prefer writeIfPresent), or a type with JSON coding.
template <typename T>
JsonValue toJsonValue(const T& value) {
    if constexpr (std::is_same_v<T, JsonValue>) {
        return value;
    } else if constexpr (std::is_same_v<T, bool>) {
        return JsonValue(value);
    } else if constexpr (std::is_same_v<T, float>) {
        return jsonFloat(value);
    } else if constexpr (std::is_arithmetic_v<T>) {
        return JsonValue(value);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return JsonValue(std::string_view(value));
    } else if constexpr (detail::IsStdOptionalValue<T>::value) {
        return value.has_value() ? toJsonValue(*value) : JsonValue(nullptr);
    } else if constexpr (detail::IsStdVectorValue<T>::value) {
        JsonValue array = JsonValue::array();
        for (const auto& element : value) {
            array.push_back(toJsonValue(element));
        }
        return array;
    } else if constexpr (detail::HasJsonCodingEncode<T>) {
        return JsonCoding<T>::encode(value);
    } else if constexpr (detail::HasMemberEncode<T>) {
        return value.encode();
    } else {
        static_assert(detail::kAlwaysFalseValue<T>, "no JSON encoding for this type: specialise JsonCoding<T>");
    }
}

// Builds one object, its keys in the order written. Writing a key again replaces its value in place.
class JsonObjectWriter {
public:
    JsonObjectWriter() : object_(JsonValue::object()) {}

    template <typename T>
    JsonObjectWriter& write(std::string_view key, const T& value) {
        object_[std::string(key)] = toJsonValue(value);
        return *this;
    }
    // Writes nothing, not even the key, when the value is absent.
    template <typename T>
    JsonObjectWriter& writeIfPresent(std::string_view key, const std::optional<T>& value) {
        if (value.has_value()) {
            write(key, *value);
        }
        return *this;
    }

    const JsonValue& value() const& noexcept { return object_; }
    JsonValue take() && { return std::move(object_); }

private:
    JsonValue object_;
};

// Compact UTF-8 text of the value. Throws JsonEncodingError for a non-finite number or text that is
// not valid UTF-8 anywhere in the value.
std::string encodeJson(const JsonValue& value, JsonKeyOrder order = JsonKeyOrder::fieldOrder);

template <typename T>
    requires(!std::is_same_v<T, JsonValue>)
std::string encodeJson(const T& value, JsonKeyOrder order = JsonKeyOrder::fieldOrder) {
    return encodeJson(toJsonValue(value), order);
}

}  // namespace brume
