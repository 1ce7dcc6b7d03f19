// The JSON reader every codec of the system decodes through.
//
// JsonDocument::parse turns text into a compact tree: nesting is bounded (kMaximumJsonDepth), integers keep
// every digit (also beyond 2^53, also when written as 2.0 or 2e3), and anything that is not one valid
// UTF-8 JSON value (a NUL byte anywhere included) is refused as dataCorrupted. Readers walk the tree; each
// knows its coding path, which is spelt out only when an error names it:
//
//     JsonKeyedReader object = reader.object();
//     auto uid = object.require<std::string>("uid");          // keyNotFound, valueNotFound, typeMismatch
//     auto rate = object.optional<double>("sampleRate");      // missing or null: nothing
//     JsonArrayReader nodes = object.nestedArray("nodes");    // path "nodes", elements "nodes[i]"
//     while (!nodes.isAtEnd()) list.push_back(nodes.next<AUNodeConfiguration>());
//
// Numbers are read exactly: an integer type takes only integers within its range (2.5, -1 for an
// unsigned type, 4294967296 for 32 bits and booleans are type mismatches); float and double take any
// number whose value, rounded once from the text to the type asked for, is finite (1e39 as a float is
// refused, never turned into infinity). A number beyond every range (1e400) stays in the tree and no
// typed read accepts it. Keys a codec does not ask for are ignored. A document must outlive the readers
// taken from it; readers are small values, cheap to copy, and any number may be held at once.
#pragma once

#include <BrumeCore/JsonCoding.hpp>
#include <BrumeCore/JsonCodingPath.hpp>
#include <BrumeCore/JsonDecodingError.hpp>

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
class JsonTree;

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

// Where a reader points: its tree and the index of its value there.
struct JsonNodeRef {
    const JsonTree* tree;
    std::uint32_t node;
};
inline constexpr std::uint32_t kNoJsonNode = std::numeric_limits<std::uint32_t>::max();
}  // namespace detail

// One value of a parsed document, at its coding path.
class JsonValueReader {
public:
    // The keys and indexes from the root to this value; built on each call, so errors are the place for it.
    JsonCodingPath codingPath() const;
    bool isNull() const noexcept;

    // Reads the value as T: bool, std::string, std::string_view (into the document, so it lives as long),
    // any integer type, float, double, std::optional<U> (null gives nothing), std::vector<U> (an array), or a
    // type with a JsonCoding specialisation or members.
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
    explicit JsonValueReader(detail::JsonNodeRef at) noexcept : at_(at) {}

    bool decodeBool() const;
    std::string decodeString() const;
    std::string_view decodeStringView() const;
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

    detail::JsonNodeRef at_;
};

// An object of a parsed document. Looks keys up by name; keys it is not asked for are ignored. A key
// written twice keeps its last value.
class JsonKeyedReader {
public:
    JsonCodingPath codingPath() const;

    // Present, also when the value is null.
    bool contains(std::string_view key) const;
    // The object's keys in ascending order, each once.
    std::vector<std::string> keys() const;

    // The value under a required key: keyNotFound when it is missing, valueNotFound when it is null.
    template <typename T>
    T require(std::string_view key) const {
        return value(key).decode<T>();
    }
    // A missing key and a null both give nothing; any other value must read as T.
    template <typename T>
    std::optional<T> optional(std::string_view key) const {
        const std::uint32_t found = find(key);
        if (found == detail::kNoJsonNode) {
            return std::nullopt;
        }
        const JsonValueReader member({at_.tree, found});
        if (member.isNull()) {
            return std::nullopt;
        }
        return member.decode<T>();
    }

    // The value under a required key, unread (keyNotFound when missing; null is returned as it is).
    JsonValueReader value(std::string_view key) const;
    JsonKeyedReader nestedObject(std::string_view key) const;
    JsonArrayReader nestedArray(std::string_view key) const;

    JsonDecodingError dataCorruptedError(std::string debugDescription) const;
    JsonDecodingError typeMismatchError(std::string debugDescription) const;

private:
    friend class JsonValueReader;
    explicit JsonKeyedReader(detail::JsonNodeRef at) noexcept : at_(at) {}
    std::uint32_t find(std::string_view key) const noexcept;

    detail::JsonNodeRef at_;
};

// An array of a parsed document, read front to back. Element paths end with their index.
class JsonArrayReader {
public:
    JsonCodingPath codingPath() const;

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
    explicit JsonArrayReader(detail::JsonNodeRef at) noexcept : at_(at) {}

    detail::JsonNodeRef at_;
    std::size_t index_ = 0;
};

// A parsed document; owns the tree its readers point into.
class JsonDocument {
public:
    // Throws JsonDecodingError (dataCorrupted, empty path) for text that is not one JSON value, for
    // invalid UTF-8, for a NUL byte, for nesting deeper than kMaximumJsonDepth, and for text of 4 GiB
    // or more.
    static JsonDocument parse(std::string_view text);

    JsonDocument(JsonDocument&&) noexcept;
    JsonDocument& operator=(JsonDocument&&) noexcept;
    ~JsonDocument();

    JsonValueReader root() const noexcept;

private:
    explicit JsonDocument(std::unique_ptr<detail::JsonTree> tree) noexcept;
    std::unique_ptr<detail::JsonTree> tree_;  // on the heap, so readers survive a move of the document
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
    } else if constexpr (std::is_same_v<T, std::string_view>) {
        return decodeStringView();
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
