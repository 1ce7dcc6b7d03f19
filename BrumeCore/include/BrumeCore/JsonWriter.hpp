// The JSON writer every codec of the system encodes through.
//
// encodeJson() turns a value into compact UTF-8 text: in field order for the control protocol, with the
// keys of every object in ascending order for the configuration file. Codecs stream their fields straight
// into the text through a JsonEncoder:
//
//     void Device::encode(JsonEncoder& encoder) const {
//         encoder.writeObject([&](JsonObjectEncoder& object) {
//             object.write("uid", uid).write("name", name);
//             object.writeIfPresent("sampleRate", sampleRate);    // key left out when absent
//         });
//     }
//
// or build a JsonValue (objects keep their keys in the order written, i.e. field order) with
// toJsonValue() or a JsonObjectWriter; both kinds nest in each other. Numbers take the fewest digits that
// read back as the same value of their own type (floats as floats). The writer refuses non-finite numbers
// and text that is not UTF-8 with a JsonEncodingError naming the path; it never writes a silent null, and
// nothing is returned on failure.
#pragma once

#include <BrumeCore/JsonCoding.hpp>
#include <BrumeCore/JsonEncodingError.hpp>

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace brume {

// What JsonValue encoders build: objects keep their keys in insertion order.
using JsonValue = nlohmann::ordered_json;

enum class JsonKeyOrder : std::uint8_t {
    fieldOrder,  // as written (the control protocol)
    sorted,      // ascending at every level (the configuration file)
};

class JsonEncoder;
class JsonObjectEncoder;
class JsonArrayEncoder;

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
concept HasJsonCodingStreamEncode = requires(const T& value, JsonEncoder& encoder) {
    JsonCoding<T>::encode(encoder, value);
};
template <typename T>
concept HasMemberStreamEncode = requires(const T& value, JsonEncoder& encoder) { value.encode(encoder); };
template <typename T>
concept HasStreamEncode = HasJsonCodingStreamEncode<T> || HasMemberStreamEncode<T>;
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

// Writes one JSON value, streaming it into text (or, for toJsonValue(), into a JsonValue). Codecs receive
// one in their encode(JsonEncoder&) and write exactly one value into it.
class JsonEncoder {
public:
    explicit JsonEncoder(JsonKeyOrder order = JsonKeyOrder::fieldOrder);
    JsonEncoder(const JsonEncoder&) = delete;
    JsonEncoder& operator=(const JsonEncoder&) = delete;

    // bool, text, any integer, float, double, JsonValue, std::vector<U> (an array), std::optional<U> (null
    // when empty), or a type with JSON coding.
    template <typename T>
    void write(const T& value);
    // An object whose members `fields(JsonObjectEncoder&)` writes.
    template <typename Fields>
    void writeObject(Fields&& fields);
    // An array whose elements `elements(JsonArrayEncoder&)` writes.
    template <typename Elements>
    void writeArray(Elements&& elements);

    // The text written.
    std::string take() &&;

private:
    friend class JsonObjectEncoder;
    friend class JsonArrayEncoder;
    template <typename T>
    friend JsonValue toJsonValue(const T& value);
    struct IntoTree {};
    explicit JsonEncoder(IntoTree);
    JsonValue takeTree() &&;

    void writeNull();
    void writeBool(bool value);
    void writeUnsigned(std::uint64_t value);
    void writeSigned(std::int64_t value);
    void writeDouble(double value);
    void writeFloat(float value);
    void writeString(std::string_view value);
    void writeJsonValue(const JsonValue& value);
    void beginObject();
    void key(std::string_view key);
    void endObject();
    void beginArray();
    void endArray();

    [[noreturn]] void fail(std::string debugDescription) const;
    void beforeValue();
    void appendQuoted(std::string_view text, bool isKey);
    JsonValue* insert(JsonValue value);

    // An object or array being written.
    struct Frame {
        std::size_t bodyStart;      // just past its opening bracket
        std::uint32_t firstMember;  // sorted objects: its first entry in members_
        std::uint32_t count = 0;    // members or elements begun so far
        bool isObject;
        std::string_view key;       // the member being written, for the path of an error
    };
    // A member of an object written in sorted order: its raw key in keys_, its text `"key":value` in out_.
    struct Member {
        std::size_t keyOffset;
        std::size_t keyLength;
        std::size_t begin;
        std::size_t end;
    };

    JsonKeyOrder order_;
    bool intoTree_ = false;
    std::string out_;
    std::vector<Frame> frames_;
    std::vector<Member> members_;
    std::string keys_;
    std::string scratch_;
    std::vector<std::uint32_t> ranks_;
    // Into a tree: the value, the containers being filled, the key of the member to come.
    JsonValue tree_;
    std::vector<JsonValue*> openValues_;
    std::string pendingKey_;
};

// The members of one object. Each key at most once.
class JsonObjectEncoder {
public:
    template <typename T>
    JsonObjectEncoder& write(std::string_view key, const T& value) {
        encoder_.key(key);
        encoder_.write(value);
        return *this;
    }
    // Writes nothing, not even the key, when the value is absent.
    template <typename T>
    JsonObjectEncoder& writeIfPresent(std::string_view key, const std::optional<T>& value) {
        if (value.has_value()) {
            write(key, *value);
        }
        return *this;
    }
    template <typename Fields>
    JsonObjectEncoder& writeObject(std::string_view key, Fields&& fields) {
        encoder_.key(key);
        encoder_.writeObject(std::forward<Fields>(fields));
        return *this;
    }
    template <typename Elements>
    JsonObjectEncoder& writeArray(std::string_view key, Elements&& elements) {
        encoder_.key(key);
        encoder_.writeArray(std::forward<Elements>(elements));
        return *this;
    }

private:
    friend class JsonEncoder;
    explicit JsonObjectEncoder(JsonEncoder& encoder) noexcept : encoder_(encoder) {}
    JsonEncoder& encoder_;
};

// The elements of one array, in order.
class JsonArrayEncoder {
public:
    template <typename T>
    JsonArrayEncoder& write(const T& value) {
        encoder_.write(value);
        return *this;
    }
    template <typename Fields>
    JsonArrayEncoder& writeObject(Fields&& fields) {
        encoder_.writeObject(std::forward<Fields>(fields));
        return *this;
    }
    template <typename Elements>
    JsonArrayEncoder& writeArray(Elements&& elements) {
        encoder_.writeArray(std::forward<Elements>(elements));
        return *this;
    }

private:
    friend class JsonEncoder;
    explicit JsonArrayEncoder(JsonEncoder& encoder) noexcept : encoder_(encoder) {}
    JsonEncoder& encoder_;
};

template <typename T>
void JsonEncoder::write(const T& value) {
    if constexpr (std::is_same_v<T, JsonValue>) {
        writeJsonValue(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        writeBool(value);
    } else if constexpr (std::is_same_v<T, float>) {
        writeFloat(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        writeDouble(static_cast<double>(value));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        writeSigned(static_cast<std::int64_t>(value));
    } else if constexpr (std::is_integral_v<T>) {
        writeUnsigned(static_cast<std::uint64_t>(value));
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
        writeNull();
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        writeString(std::string_view(value));
    } else if constexpr (detail::IsStdOptionalValue<T>::value) {
        if (value.has_value()) {
            write(*value);
        } else {
            writeNull();
        }
    } else if constexpr (detail::IsStdVectorValue<T>::value) {
        beginArray();
        for (const auto& element : value) {
            write(element);
        }
        endArray();
    } else if constexpr (detail::HasJsonCodingStreamEncode<T>) {
        JsonCoding<T>::encode(*this, value);
    } else if constexpr (detail::HasMemberStreamEncode<T>) {
        value.encode(*this);
    } else if constexpr (detail::HasJsonCodingEncode<T>) {
        writeJsonValue(JsonCoding<T>::encode(value));
    } else if constexpr (detail::HasMemberEncode<T>) {
        writeJsonValue(value.encode());
    } else {
        static_assert(detail::kAlwaysFalseValue<T>, "no JSON encoding for this type: specialise JsonCoding<T>");
    }
}

template <typename Fields>
void JsonEncoder::writeObject(Fields&& fields) {
    beginObject();
    JsonObjectEncoder object(*this);
    std::forward<Fields>(fields)(object);
    endObject();
}

template <typename Elements>
void JsonEncoder::writeArray(Elements&& elements) {
    beginArray();
    JsonArrayEncoder array(*this);
    std::forward<Elements>(elements)(array);
    endArray();
}

// The JSON value of bool, text, any integer, float, double, JsonValue, std::vector<U> (an array),
// std::optional<U> (null when empty; prefer writeIfPresent), or a type with JSON coding. Nothing is
// refused here: encodeJson() checks the value with its full path.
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
    } else if constexpr (detail::HasStreamEncode<T>) {
        JsonEncoder encoder(JsonEncoder::IntoTree{});
        encoder.write(value);
        return std::move(encoder).takeTree();
    } else if constexpr (detail::HasJsonCodingEncode<T>) {
        return JsonCoding<T>::encode(value);
    } else if constexpr (detail::HasMemberEncode<T>) {
        return value.encode();
    } else {
        static_assert(detail::kAlwaysFalseValue<T>, "no JSON encoding for this type: specialise JsonCoding<T>");
    }
}

// Builds one object as a JsonValue, its keys in the order written. Writing a key again replaces its value
// in place.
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
    JsonEncoder encoder(order);
    encoder.write(value);
    return std::move(encoder).take();
}

}  // namespace brume
