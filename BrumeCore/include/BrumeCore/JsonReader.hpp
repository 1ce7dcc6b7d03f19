// The JSON reader every codec of the system decodes through.
//
// JsonDocument::parse turns text into a tree: nesting is bounded (kMaximumJsonDepth), integers keep
// every digit (also beyond 2^53, also when written as 2.0 or 2e3), and anything that is not one valid
// UTF-8 JSON value is refused as dataCorrupted. Readers walk the tree and track the coding path:
//
//     JsonKeyedReader object = reader.object();
//     auto uid = object.require<std::string>("uid");          // keyNotFound, valueNotFound, typeMismatch
//     auto rate = object.optional<double>("sampleRate");      // missing or null: nothing
//     JsonArrayReader nodes = object.nestedArray("nodes");    // path "nodes", elements "nodes[i]"
//     while (!nodes.isAtEnd()) list.push_back(nodes.next<AUNodeConfiguration>());
//
// Numbers are read exactly: an integer type takes only integers within its range (2.5, -1 for an
// unsigned type, 4294967296 for 32 bits and booleans are type mismatches); float and double take any
// number whose rounded value is finite (1e39 as a float is refused, never turned into infinity).
// Keys a codec does not ask for are ignored. A tree must outlive the readers taken from it.
#pragma once

#include <BrumeCore/JsonCoding.hpp>
#include <BrumeCore/JsonCodingPath.hpp>
#include <BrumeCore/JsonDecodingError.hpp>

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace brume {

// Arrays and objects nested deeper than this are refused while parsing, so hostile input cannot
// exhaust the stack of anything that walks the tree.
inline constexpr std::size_t kMaximumJsonDepth = 512;

class JsonValueReader;
class JsonKeyedReader;
class JsonArrayReader;

namespace detail {
template <typename T>
struct IsStdOptional : std::false_type {};
template <typename T>
struct IsStdOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsStdVector : std::false_type {};
template <typename T, typename A>
struct IsStdVector<std::vector<T, A>> : std::true_type {};

template <typename T>
concept HasJsonCodingDecode = requires(const JsonValueReader& reader) {
    { JsonCoding<T>::decode(reader) } -> std::same_as<T>;
};
template <typename T>
concept HasMemberDecode = requires(const JsonValueReader& reader) {
    { T::decode(reader) } -> std::same_as<T>;
};
template <typename T>
concept JsonInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                      !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t> &&
                      !std::same_as<T, wchar_t>;
template <typename>
inline constexpr bool kAlwaysFalse = false;
}  // namespace detail

// One value of a parsed document, at its coding path.
class JsonValueReader {
public:
    const JsonCodingPath& codingPath() const noexcept { return path_; }
    bool isNull() const noexcept;

    // Reads the value as T: bool, std::string, any integer type, float, double, std::optional<U> (null
    // gives nothing), std::vector<U> (an array), or a type with a JsonCoding specialisation or members.
    template <typename T>
    T decode() const;

    // The value as an object or an array; typeMismatch otherwise, valueNotFound for null.
    JsonKeyedReader object() const;
    JsonArrayReader array() const;

    // An error at this value's path, for the checks codecs make themselves.
    JsonDecodingError dataCorruptedError(std::string debugDescription) const;
    JsonDecodingError typeMismatchError(std::string debugDescription) const;

private:
    friend class JsonDocument;
    friend class JsonKeyedReader;
    friend class JsonArrayReader;
    JsonValueReader(const nlohmann::json& value, JsonCodingPath path) : value_(&value), path_(std::move(path)) {}

    bool decodeBool() const;
    std::string decodeString() const;
    std::uint64_t decodeUnsigned(std::uint64_t maximum, std::string_view typeName) const;
    std::int64_t decodeSigned(std::int64_t minimum, std::int64_t maximum, std::string_view typeName) const;
    float decodeFloat() const;
    double decodeDouble() const;

    template <typename I>
    static constexpr std::string_view integerTypeName() {
        constexpr bool isSigned = std::is_signed_v<I>;
        switch (sizeof(I)) {
        case 1: return isSigned ? "Int8" : "UInt8";
        case 2: return isSigned ? "Int16" : "UInt16";
        case 4: return isSigned ? "Int32" : "UInt32";
        default: return isSigned ? "Int64" : "UInt64";
        }
    }

    const nlohmann::json* value_;
    JsonCodingPath path_;
};

// An object of a parsed document. Looks keys up by name; keys it is not asked for are ignored.
class JsonKeyedReader {
public:
    const JsonCodingPath& codingPath() const noexcept { return path_; }

    // Present, also when the value is null.
    bool contains(std::string_view key) const;
    // The object's keys in ascending order.
    std::vector<std::string> keys() const;

    // The value under a required key: keyNotFound when it is missing, valueNotFound when it is null.
    template <typename T>
    T require(std::string_view key) const {
        return value(key).decode<T>();
    }
    // A missing key and a null both give nothing; any other value must read as T.
    template <typename T>
    std::optional<T> optional(std::string_view key) const {
        const nlohmann::json* found = find(key);
        if (found == nullptr || found->is_null()) {
            return std::nullopt;
        }
        return JsonValueReader(*found, appending(path_, JsonCodingKey(key))).decode<T>();
    }

    // The value under a required key, unread (keyNotFound when missing; null is returned as it is).
    JsonValueReader value(std::string_view key) const;
    JsonKeyedReader nestedObject(std::string_view key) const;
    JsonArrayReader nestedArray(std::string_view key) const;

    JsonDecodingError dataCorruptedError(std::string debugDescription) const;
    JsonDecodingError typeMismatchError(std::string debugDescription) const;

private:
    friend class JsonValueReader;
    JsonKeyedReader(const nlohmann::json& object, JsonCodingPath path) : object_(&object), path_(std::move(path)) {}
    const nlohmann::json* find(std::string_view key) const;

    const nlohmann::json* object_;
    JsonCodingPath path_;
};

// An array of a parsed document, read front to back. Element paths end with their index.
class JsonArrayReader {
public:
    const JsonCodingPath& codingPath() const noexcept { return path_; }

    std::size_t count() const noexcept;
    bool isAtEnd() const noexcept { return index_ >= count(); }
    std::size_t currentIndex() const noexcept { return index_; }

    // The next element, and the reader moves past it; valueNotFound at the end of the array.
    template <typename T>
    T next() {
        return nextValue().decode<T>();
    }
    JsonValueReader nextValue();
    JsonKeyedReader nextObject() { return nextValue().object(); }
    JsonArrayReader nextArray() { return nextValue().array(); }

    JsonDecodingError dataCorruptedError(std::string debugDescription) const;

private:
    friend class JsonValueReader;
    JsonArrayReader(const nlohmann::json& array, JsonCodingPath path) : array_(&array), path_(std::move(path)) {}

    const nlohmann::json* array_;
    JsonCodingPath path_;
    std::size_t index_ = 0;
};

// A parsed document; owns the tree its readers point into.
class JsonDocument {
public:
    // Throws JsonDecodingError (dataCorrupted, empty path) for text that is not one JSON value, for
    // invalid UTF-8, and for nesting deeper than kMaximumJsonDepth.
    static JsonDocument parse(std::string_view text);

    JsonValueReader root() const { return JsonValueReader(*root_, {}); }

private:
    explicit JsonDocument(std::unique_ptr<nlohmann::json> root) : root_(std::move(root)) {}
    std::unique_ptr<nlohmann::json> root_;  // on the heap, so readers survive a move of the document
};

// Parses the text and reads its root as T.
template <typename T>
T decodeJson(std::string_view text) {
    return JsonDocument::parse(text).root().decode<T>();
}

template <typename T>
T JsonValueReader::decode() const {
    if constexpr (std::is_same_v<T, bool>) {
        return decodeBool();
    } else if constexpr (std::is_same_v<T, std::string>) {
        return decodeString();
    } else if constexpr (detail::JsonInteger<T>) {
        if constexpr (std::is_signed_v<T>) {
            return static_cast<T>(decodeSigned(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                               integerTypeName<T>()));
        } else {
            return static_cast<T>(decodeUnsigned(std::numeric_limits<T>::max(), integerTypeName<T>()));
        }
    } else if constexpr (std::is_same_v<T, float>) {
        return decodeFloat();
    } else if constexpr (std::is_same_v<T, double>) {
        return decodeDouble();
    } else if constexpr (detail::IsStdOptional<T>::value) {
        if (isNull()) {
            return std::nullopt;
        }
        return decode<typename T::value_type>();
    } else if constexpr (detail::IsStdVector<T>::value) {
        JsonArrayReader elements = array();
        T result;
        result.reserve(elements.count());
        while (!elements.isAtEnd()) {
            result.push_back(elements.next<typename T::value_type>());
        }
        return result;
    } else if constexpr (detail::HasJsonCodingDecode<T>) {
        return JsonCoding<T>::decode(*this);
    } else if constexpr (detail::HasMemberDecode<T>) {
        return T::decode(*this);
    } else {
        static_assert(detail::kAlwaysFalse<T>, "no JSON decoding for this type: specialise JsonCoding<T>");
    }
}

}  // namespace brume
