// The JSON reader: a tree builder over nlohmann-json's event parser (bounded depth, exact integers) and
// the readers that walk the tree with their coding paths.
#include <BrumeCore/JsonReader.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace brume {

namespace {

using Tree = nlohmann::json;

// A float token that denotes an integer exactly ("2.0", "2.5e1", "1e3") becomes an integer node, so
// reading it as an integer keeps every digit even beyond 2^53. Negative zero ("-0.0") becomes a signed
// integer 0, the node the parser makes of "-0": no other token gives that node, so a double read of it
// gives -0.0. Every float node left is then not an integer, also one that underflowed to zero ("1e-400").
std::optional<Tree> exactInteger(std::string_view token) {
    std::size_t at = 0;
    const bool negative = at < token.size() && token[at] == '-';
    if (negative) {
        ++at;
    }
    std::string digits;
    std::int64_t fractionDigits = 0;
    auto isDigit = [&](std::size_t i) { return i < token.size() && token[i] >= '0' && token[i] <= '9'; };
    while (isDigit(at)) {
        digits.push_back(token[at++]);
    }
    if (at < token.size() && token[at] == '.') {
        ++at;
        while (isDigit(at)) {
            digits.push_back(token[at++]);
            ++fractionDigits;
        }
    }
    std::int64_t exponent = 0;
    if (at < token.size() && (token[at] == 'e' || token[at] == 'E')) {
        ++at;
        bool negativeExponent = false;
        if (at < token.size() && (token[at] == '+' || token[at] == '-')) {
            negativeExponent = token[at] == '-';
            ++at;
        }
        while (isDigit(at)) {
            // Saturate: anything this large is out of every integer range anyway.
            exponent = std::min<std::int64_t>(exponent * 10 + (token[at++] - '0'), 1'000'000'000);
        }
        if (negativeExponent) {
            exponent = -exponent;
        }
    }
    if (at != token.size()) {
        return std::nullopt;
    }
    const std::size_t firstSignificant = digits.find_first_not_of('0');
    if (firstSignificant == std::string::npos) {
        return negative ? Tree(std::int64_t{0}) : Tree(std::uint64_t{0});
    }
    digits.erase(0, firstSignificant);
    std::int64_t scale = exponent - fractionDigits;
    while (digits.back() == '0') {
        digits.pop_back();
        ++scale;
    }
    if (scale < 0 || static_cast<std::int64_t>(digits.size()) + scale > 20) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char digit : digits) {
        if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
            __builtin_add_overflow(value, static_cast<std::uint64_t>(digit - '0'), &value)) {
            return std::nullopt;
        }
    }
    for (std::int64_t i = 0; i < scale; ++i) {
        if (__builtin_mul_overflow(value, std::uint64_t{10}, &value)) {
            return std::nullopt;
        }
    }
    if (!negative) {
        return Tree(value);
    }
    constexpr std::uint64_t magnitudeOfMinimum = std::uint64_t{1} << 63;
    if (value > magnitudeOfMinimum) {
        return std::nullopt;
    }
    return Tree(value == magnitudeOfMinimum ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(value));
}

// Builds the tree from parser events. The parser itself keeps its nesting on the heap; the depth bound
// protects everything that walks the tree afterwards.
class TreeBuilder {
public:
    explicit TreeBuilder(Tree& root) : root_(root) {}

    bool null() { return add(Tree(nullptr)) != nullptr; }
    bool boolean(bool value) { return add(Tree(value)) != nullptr; }
    bool number_integer(std::int64_t value) { return add(Tree(value)) != nullptr; }
    bool number_unsigned(std::uint64_t value) { return add(Tree(value)) != nullptr; }
    bool number_float(double value, const std::string& token) {
        std::optional<Tree> integer = exactInteger(token);
        return add(integer ? std::move(*integer) : Tree(value)) != nullptr;
    }
    bool string(std::string& value) { return add(Tree(std::move(value))) != nullptr; }
    bool binary(Tree::binary_t& /*unused*/) { return false; }  // JSON text has no binary values
    bool start_object(std::size_t /*unused*/) { return open(Tree::object()); }
    bool key(std::string& key) {
        key_ = std::move(key);
        return true;
    }
    bool end_object() {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t /*unused*/) { return open(Tree::array()); }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    bool parse_error(std::size_t /*position*/, const std::string& /*lastToken*/, const nlohmann::detail::exception& error) {
        parseError_ = error.what();
        return false;
    }

    bool tooDeep() const noexcept { return tooDeep_; }
    const std::optional<std::string>& parseError() const noexcept { return parseError_; }

private:
    Tree* add(Tree&& value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Tree& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        // A repeated key keeps the last value.
        Tree& slot = parent[key_];
        slot = std::move(value);
        return &slot;
    }
    bool open(Tree&& container) {
        if (open_.size() >= kMaximumJsonDepth) {
            tooDeep_ = true;
            return false;
        }
        open_.push_back(add(std::move(container)));
        return true;
    }

    Tree& root_;
    std::vector<Tree*> open_;  // containers being filled; their addresses are stable while they are open
    std::string key_;
    bool tooDeep_ = false;
    std::optional<std::string> parseError_;
};

std::string_view typeDescription(const Tree& value) {
    switch (value.type()) {
    case Tree::value_t::null: return "null";
    case Tree::value_t::boolean: return "a boolean";
    case Tree::value_t::string: return "a string";
    case Tree::value_t::array: return "an array";
    case Tree::value_t::object: return "an object";
    case Tree::value_t::number_integer:
    case Tree::value_t::number_unsigned:
    case Tree::value_t::number_float: return "a number";
    case Tree::value_t::binary:
    case Tree::value_t::discarded: break;
    }
    return "an unknown value";
}

std::string numberText(const Tree& value) {
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (std::isnan(number)) {
            return "nan";
        }
        if (std::isinf(number)) {
            return number > 0 ? "inf" : "-inf";
        }
    }
    return value.dump();
}

}  // namespace

JsonDocument JsonDocument::parse(std::string_view text) {
    auto root = std::make_unique<Tree>();
    TreeBuilder builder(*root);
    const bool parsed = Tree::sax_parse(text.begin(), text.end(), &builder);
    if (!parsed) {
        if (builder.tooDeep()) {
            throw JsonDecodingError::dataCorrupted(
                {}, "The given data nests arrays and objects deeper than " + std::to_string(kMaximumJsonDepth) +
                        " levels.");
        }
        throw JsonDecodingError(JsonDecodingError::Case::dataCorrupted, {}, "The given data was not valid JSON.",
                                builder.parseError().value_or("the parser stopped"));
    }
    return JsonDocument(std::move(root));
}

// MARK: - JsonValueReader

bool JsonValueReader::isNull() const noexcept { return value_->is_null(); }

namespace {
[[noreturn]] void throwMismatch(const Tree& value, const JsonCodingPath& path, std::string_view expected) {
    if (value.is_null()) {
        throw JsonDecodingError(JsonDecodingError::Case::valueNotFound, path,
                                "Expected " + std::string(expected) + " value but found null instead.");
    }
    throw JsonDecodingError::typeMismatch(path, "Expected to decode " + std::string(expected) + " but found " +
                                                    std::string(typeDescription(value)) + " instead.");
}

[[noreturn]] void throwOutOfRange(const Tree& value, const JsonCodingPath& path, std::string_view typeName) {
    throw JsonDecodingError::typeMismatch(
        path, "Parsed JSON number <" + numberText(value) + "> does not fit in " + std::string(typeName) + ".");
}
}  // namespace

bool JsonValueReader::decodeBool() const {
    if (!value_->is_boolean()) {
        throwMismatch(*value_, path_, "Bool");
    }
    return value_->get<bool>();
}

std::string JsonValueReader::decodeString() const {
    if (!value_->is_string()) {
        throwMismatch(*value_, path_, "String");
    }
    return value_->get_ref<const std::string&>();
}

std::uint64_t JsonValueReader::decodeUnsigned(std::uint64_t maximum, std::string_view typeName) const {
    switch (value_->type()) {
    case Tree::value_t::number_unsigned: {
        const auto number = value_->get<std::uint64_t>();
        if (number <= maximum) {
            return number;
        }
        break;
    }
    case Tree::value_t::number_integer: {
        const auto number = value_->get<std::int64_t>();
        if (number >= 0 && static_cast<std::uint64_t>(number) <= maximum) {
            return static_cast<std::uint64_t>(number);
        }
        break;
    }
    case Tree::value_t::number_float: break;  // integral tokens became integer nodes while parsing
    default: throwMismatch(*value_, path_, typeName);
    }
    throwOutOfRange(*value_, path_, typeName);
}

std::int64_t JsonValueReader::decodeSigned(std::int64_t minimum, std::int64_t maximum,
                                           std::string_view typeName) const {
    switch (value_->type()) {
    case Tree::value_t::number_unsigned: {
        const auto number = value_->get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(maximum)) {
            return static_cast<std::int64_t>(number);
        }
        break;
    }
    case Tree::value_t::number_integer: {
        const auto number = value_->get<std::int64_t>();
        if (number >= minimum && number <= maximum) {
            return number;
        }
        break;
    }
    case Tree::value_t::number_float: break;
    default: throwMismatch(*value_, path_, typeName);
    }
    throwOutOfRange(*value_, path_, typeName);
}

double JsonValueReader::decodeDouble() const {
    switch (value_->type()) {
    case Tree::value_t::number_unsigned: return static_cast<double>(value_->get<std::uint64_t>());
    case Tree::value_t::number_integer: {
        const auto number = value_->get<std::int64_t>();
        return number == 0 ? -0.0 : static_cast<double>(number);  // a signed 0 is a negative zero token
    }
    case Tree::value_t::number_float: {
        const auto number = value_->get<double>();
        if (std::isfinite(number)) {
            return number;
        }
        throwOutOfRange(*value_, path_, "Double");
    }
    default: throwMismatch(*value_, path_, "Double");
    }
}

float JsonValueReader::decodeFloat() const {
    switch (value_->type()) {
    // Converted directly, so the integer is rounded to float once.
    case Tree::value_t::number_unsigned: return static_cast<float>(value_->get<std::uint64_t>());
    case Tree::value_t::number_integer: {
        const auto number = value_->get<std::int64_t>();
        return number == 0 ? -0.0F : static_cast<float>(number);
    }
    case Tree::value_t::number_float: {
        const auto number = value_->get<double>();
        const auto rounded = static_cast<float>(number);
        if (std::isfinite(number) && std::isfinite(rounded)) {
            return rounded;
        }
        throwOutOfRange(*value_, path_, "Float");
    }
    default: throwMismatch(*value_, path_, "Float");
    }
}

JsonKeyedReader JsonValueReader::object() const {
    if (!value_->is_object()) {
        throwMismatch(*value_, path_, "an object");
    }
    return JsonKeyedReader(*value_, path_);
}

JsonArrayReader JsonValueReader::array() const {
    if (!value_->is_array()) {
        throwMismatch(*value_, path_, "an array");
    }
    return JsonArrayReader(*value_, path_);
}

JsonDecodingError JsonValueReader::dataCorruptedError(std::string debugDescription) const {
    return JsonDecodingError::dataCorrupted(path_, std::move(debugDescription));
}

JsonDecodingError JsonValueReader::typeMismatchError(std::string debugDescription) const {
    return JsonDecodingError::typeMismatch(path_, std::move(debugDescription));
}

// MARK: - JsonKeyedReader

const nlohmann::json* JsonKeyedReader::find(std::string_view key) const {
    const auto& members = object_->get_ref<const Tree::object_t&>();
    const auto found = members.find(key);
    return found == members.end() ? nullptr : &found->second;
}

bool JsonKeyedReader::contains(std::string_view key) const { return find(key) != nullptr; }

std::vector<std::string> JsonKeyedReader::keys() const {
    std::vector<std::string> names;
    const auto& members = object_->get_ref<const Tree::object_t&>();
    names.reserve(members.size());
    for (const auto& member : members) {
        names.push_back(member.first);
    }
    return names;
}

JsonValueReader JsonKeyedReader::value(std::string_view key) const {
    const nlohmann::json* found = find(key);
    if (found == nullptr) {
        throw JsonDecodingError(JsonDecodingError::Case::keyNotFound, appending(path_, JsonCodingKey(key)),
                                "No value associated with key \"" + std::string(key) + "\".");
    }
    return JsonValueReader(*found, appending(path_, JsonCodingKey(key)));
}

JsonKeyedReader JsonKeyedReader::nestedObject(std::string_view key) const { return value(key).object(); }

JsonArrayReader JsonKeyedReader::nestedArray(std::string_view key) const { return value(key).array(); }

JsonDecodingError JsonKeyedReader::dataCorruptedError(std::string debugDescription) const {
    return JsonDecodingError::dataCorrupted(path_, std::move(debugDescription));
}

JsonDecodingError JsonKeyedReader::typeMismatchError(std::string debugDescription) const {
    return JsonDecodingError::typeMismatch(path_, std::move(debugDescription));
}

// MARK: - JsonArrayReader

std::size_t JsonArrayReader::count() const noexcept { return array_->size(); }

JsonValueReader JsonArrayReader::nextValue() {
    if (isAtEnd()) {
        throw JsonDecodingError(JsonDecodingError::Case::valueNotFound, appending(path_, JsonCodingKey(index_)),
                                "Unkeyed container is at end.");
    }
    const std::size_t index = index_++;
    return JsonValueReader((*array_)[index], appending(path_, JsonCodingKey(index)));
}

JsonDecodingError JsonArrayReader::dataCorruptedError(std::string debugDescription) const {
    return JsonDecodingError::dataCorrupted(path_, std::move(debugDescription));
}

}  // namespace brume
