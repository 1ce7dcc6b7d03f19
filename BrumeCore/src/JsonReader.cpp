// The JSON reader: nlohmann-json's lexer (tokens, escapes, UTF-8, number scanning) under a grammar loop of our
// own that builds the flat tree, keeps numbers beyond the double range as values instead of failing the text,
// and bounds the nesting; then the readers over that tree.
//
// The grammar loop follows the library's own parser step for step, so its error messages are the library's.
#include "JsonTree.hpp"

#include "JsonNumberText.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

namespace brume {

using detail::JsonNode;
using detail::JsonNodeKind;
using detail::JsonNodeRef;
using detail::JsonTree;
using detail::kNoJsonNode;

// MARK: - The tree

const std::uint32_t* JsonTree::orderOf(const JsonNode& object) const noexcept {
    // Small objects have no index; null tells the caller to scan the members instead.
    if (object.count() <= detail::kIndexedObjectMembers) {
        return nullptr;
    }
    // Binary search works because objects are indexed as they close, when the node list has grown
    // past the members of earlier ones, so the entries are in ascending order of first(). The
    // result points at the start of this object's run in memberOrder, count() entries long.
    const auto found = std::lower_bound(indexedObjects.begin(), indexedObjects.end(), object.first(),
                                        [](const auto& entry, std::uint32_t first) { return entry.first < first; });
    return memberOrder.data() + found->second;
}

// Climbs from the node to the root through the parent links and collects the steps backwards,
// hence the reverse at the end. Paths are built on demand this way, so decoding without errors
// need not keep track of one.
JsonCodingPath JsonTree::pathOf(std::uint32_t node) const {
    JsonCodingPath path;
    while (node != root) {
        const JsonNode& container = nodes[nodes[node].parent];
        const std::uint32_t position = node - container.first();
        if (container.kind == JsonNodeKind::array) {
            path.emplace_back(position);
        } else {
            // An object's children alternate key and value, so both nodes of slot 3, at positions
            // 6 and 7, halve to 3.
            path.emplace_back(keyOf(container, position / 2));
        }
        node = nodes[node].parent;
    }
    std::reverse(path.begin(), path.end());
    return path;
}

namespace {

using Lexer = nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>;
using Token = Lexer::token_type;

// What a number token denotes, read from its text: an integer (exactly, when it is one whatever its spelling:
// "2.0", "2.5e1" and "1e3" are integers), or else whether its magnitude is below one.
struct NumberShape {
    std::optional<JsonNode> integer;
    // Tells underflow from overflow later, when a conversion reports merely that the value is out
    // of range.
    bool belowOne = false;
};

// Works on the decimal digits alone and not through a double, so integers above 2^53 keep their
// exact value. The token must already be a valid JSON number, as the lexer guarantees; it is not
// checked again here.
NumberShape shapeOf(std::string_view token) {
    std::size_t at = 0;
    const bool negative = token[0] == '-';
    if (negative) {
        ++at;
    }
    auto isDigit = [&](std::size_t i) { return i < token.size() && token[i] >= '0' && token[i] <= '9'; };
    const std::size_t integerStart = at;
    while (isDigit(at)) {
        ++at;
    }
    const std::size_t integerEnd = at;
    std::size_t fractionStart = at;
    std::size_t fractionEnd = at;
    if (at < token.size() && token[at] == '.') {
        fractionStart = ++at;
        while (isDigit(at)) {
            ++at;
        }
        fractionEnd = at;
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

    // The digits, integer and fraction part run together, seen through one index.
    const std::size_t integerDigits = integerEnd - integerStart;
    // For "2.5e1" this sees the digits "25" with one fraction digit and exponent 1, so scale comes
    // out as 0 and the integer is 25. For "2.0" the trailing zero is dropped and counted back into
    // scale, which gives 2.
    const std::size_t digitCount = integerDigits + (fractionEnd - fractionStart);
    auto digit = [&](std::size_t i) {
        return token[i < integerDigits ? integerStart + i : fractionStart + (i - integerDigits)];
    };
    std::size_t first = 0;
    // Leading zeros, including those after the point in "0.05", carry no value and would spoil the
    // count of significant digits.
    while (first < digitCount && digit(first) == '0') {
        ++first;
    }
    NumberShape shape;
    if (first == digitCount) {
        // Zero. A minus sign makes it the node the lexer makes of "-0", so a double read of it gives -0.0.
        JsonNode zero;
        zero.kind = negative ? JsonNodeKind::signedInteger : JsonNodeKind::unsignedInteger;
        shape.integer = zero;
        return shape;
    }
    std::size_t last = digitCount - 1;
    while (digit(last) == '0') {
        --last;
    }
    const auto fractionDigits = static_cast<std::int64_t>(fractionEnd - fractionStart);
    // value = significant digits [first, last] * 10^scale
    const std::int64_t scale = exponent - fractionDigits + static_cast<std::int64_t>(digitCount - 1 - last);
    const auto significant = static_cast<std::int64_t>(last - first + 1);
    // scale + significant - 1 is the power of ten of the first significant digit. "0.5" gives -1 +
    // 1 - 1 = -1, below one; "12.5" gives -1 + 3 - 1 = 1, not below.
    shape.belowOne = scale + significant - 1 < 0;
    // A negative scale leaves a real fraction, as trailing zeros are already gone. More than 20
    // digits cannot fit in 64 unsigned bits; this test also keeps the scaling loop below short
    // when the exponent is huge.
    if (scale < 0 || significant + scale > 20) {
        return shape;
    }
    std::uint64_t value = 0;
    for (std::size_t i = first; i <= last; ++i) {
        // Twenty digits may still exceed 64 bits, so each step is checked. On overflow the shape
        // goes back without an integer and the caller keeps the number as text.
        if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
            __builtin_add_overflow(value, static_cast<std::uint64_t>(digit(i) - '0'), &value)) {
            return shape;
        }
    }
    for (std::int64_t i = 0; i < scale; ++i) {
        if (__builtin_mul_overflow(value, std::uint64_t{10}, &value)) {
            return shape;
        }
    }
    JsonNode integer;
    if (!negative) {
        integer.kind = JsonNodeKind::unsignedInteger;
        integer.payload = value;
        shape.integer = integer;
        return shape;
    }
    // The negative range reaches one further than the positive: 2^63 is allowed as a magnitude
    // here, though it has no positive int64 counterpart.
    constexpr std::uint64_t magnitudeOfMinimum = std::uint64_t{1} << 63;
    if (value > magnitudeOfMinimum) {
        return shape;
    }
    integer.kind = JsonNodeKind::signedInteger;
    // The minimum is set directly because 2^63 does not fit in int64 and so cannot be cast and
    // then negated like the other magnitudes.
    integer.payload = static_cast<std::uint64_t>(value == magnitudeOfMinimum ? std::numeric_limits<std::int64_t>::min()
                                                                             : -static_cast<std::int64_t>(value));
    shape.integer = integer;
    return shape;
}

// For text that is not JSON at all: the path is empty, the description fixed, and the particular
// reason travels as the underlying error.
[[noreturn]] void throwNotJson(std::string underlying) {
    throw JsonDecodingError(JsonDecodingError::Case::dataCorrupted, {}, "The given data was not valid JSON.",
                            std::move(underlying));
}

// Reads the text into the tree. Values of open containers wait in `pending_` and move into the tree, side
// by side, when their container closes; a container learns its own index only when its parent closes, and
// hands it to its children then.
class TreeParser {
public:
    // The lexer reads straight from the given text, which must outlive the parser. The tree does
    // not refer to it, since strings are copied into tree_.text.
    TreeParser(std::string_view text, JsonTree& tree)
        : lexer_(nlohmann::detail::input_adapter(text.data(), text.data() + text.size())), tree_(tree) {
        // Decoded strings and number tokens are no longer than their source, so this one
        // reservation holds all the text that gets appended.
        tree_.text.reserve(text.size());
        pending_.reserve(64);
    }

    // One loop without recursion. The switch takes the token at the start of a value; a continue
    // from it goes on to a nested value, while a break means a value is complete and the part
    // below decides what follows it in the enclosing container.
    void run() {
        bool closedContainer = false;
        scan();
        while (true) {
            // After a container closes, the container itself is the finished value and no new
            // value token has been read, so the switch is skipped once.
            if (!closedContainer) {
                switch (token_) {
                case Token::begin_object:
                    open(JsonNodeKind::object);
                    if (scan() == Token::end_object) {
                        close();
                        break;
                    }
                    if (token_ != Token::value_string) {
                        fail(Token::value_string, "object key");
                    }
                    addText(JsonNodeKind::string);
                    if (scan() != Token::name_separator) {
                        fail(Token::name_separator, "object separator");
                    }
                    scan();
                    // token_ is now the first token of the member's value, ready for the switch.
                    continue;
                case Token::begin_array:
                    open(JsonNodeKind::array);
                    if (scan() == Token::end_array) {
                        close();
                        break;
                    }
                    // The scan that looked for the closing bracket has already fetched the first
                    // element, so no further scan is needed.
                    continue;
                case Token::value_float: addFloat(); break;
                case Token::literal_false: addBoolean(false); break;
                case Token::literal_true: addBoolean(true); break;
                case Token::literal_null: pending_.emplace_back(); break;
                case Token::value_integer:
                    addInteger(JsonNodeKind::signedInteger, static_cast<std::uint64_t>(lexer_.get_number_integer()));
                    break;
                case Token::value_unsigned: addInteger(JsonNodeKind::unsignedInteger, lexer_.get_number_unsigned()); break;
                case Token::value_string: addText(JsonNodeKind::string); break;
                case Token::parse_error: fail(Token::uninitialized, "value");  // no "expected" part
                default: fail(Token::literal_or_value, "value");
                }
            }
            closedContainer = false;

            // No container is open, so the value just finished is the top-level one and the single
            // node left in pending_.
            if (open_.empty()) {
                break;
            }
            if (pending_[open_.back()].kind == JsonNodeKind::array) {
                if (scan() == Token::value_separator) {
                    scan();
                    continue;
                }
                if (token_ != Token::end_array) {
                    fail(Token::end_array, "array");
                }
                close();
                closedContainer = true;
                continue;
            }
            if (scan() == Token::value_separator) {
                // After a comma a key must follow, so a trailing comma before the closing brace is
                // an error. In arrays the switch rejects it in the same way, since a closing
                // bracket starts no value.
                if (scan() != Token::value_string) {
                    fail(Token::value_string, "object key");
                }
                addText(JsonNodeKind::string);
                if (scan() != Token::name_separator) {
                    fail(Token::name_separator, "object separator");
                }
                scan();
                continue;
            }
            if (token_ != Token::end_object) {
                fail(Token::end_object, "object");
            }
            close();
            closedContainer = true;
        }
        // Anything after the top-level value, even a second valid one, makes the text invalid.
        if (scan() != Token::end_of_input) {
            fail(Token::end_of_input, "value");
        }

        // The root goes in last, after all its descendants. Its index is recorded first because
        // place appends the node at exactly this position.
        tree_.root = static_cast<std::uint32_t>(tree_.nodes.size());
        place(pending_.back());
    }

private:
    Token scan() { return token_ = lexer_.scan(); }

    [[noreturn]] void fail(Token expected, const char* context) {
        std::string message = std::string("syntax error while parsing ") + context + " - ";
        // On a parse error the lexer itself knows what went wrong, and its message and last token
        // are used; otherwise the token was well formed but stood in the wrong place.
        if (token_ == Token::parse_error) {
            message += std::string(lexer_.get_error_message()) + "; last read: '" + lexer_.get_token_string() + "'";
        } else {
            message += std::string("unexpected ") + Lexer::token_type_name(token_);
        }
        if (expected != Token::uninitialized) {
            message += std::string("; expected ") + Lexer::token_type_name(expected);
        }
        throwNotJson(nlohmann::detail::parse_error::create(101, lexer_.get_position(), message, nullptr).what());
    }

    // Text is addressed by offset and not by pointer, so the offsets stay good if the string
    // reallocates.
    std::uint32_t store(std::string_view text) {
        const auto offset = static_cast<std::uint32_t>(tree_.text.size());
        tree_.text.append(text);
        return offset;
    }

    void addText(JsonNodeKind kind) {
        const std::string& text = lexer_.get_string();
        JsonNode& node = pending_.emplace_back();
        node.kind = kind;
        node.payload = JsonNode::span(store(text), static_cast<std::uint32_t>(text.size()));
    }

    void addBoolean(bool value) {
        JsonNode& node = pending_.emplace_back();
        node.kind = JsonNodeKind::boolean;
        node.flag = value ? 1 : 0;
    }

    void addInteger(JsonNodeKind kind, std::uint64_t bits) {
        JsonNode& node = pending_.emplace_back();
        node.kind = kind;
        node.payload = bits;
    }

    void addFloat() {
        const std::string& token = lexer_.get_string();
        const NumberShape shape = shapeOf(token);
        // Numbers such as 1e3 or 2.0 become integer nodes here, so integer reads accept them like
        // 1000 or 2.
        if (shape.integer) {
            pending_.push_back(*shape.integer);
            return;
        }
        // Other numbers keep their token text, so that a later read as float or double converts
        // from the original digits. One whose double value is infinite, such as 1e400, is marked
        // outOfRange and fails only if somebody reads it.
        addText(std::isfinite(lexer_.get_number_float()) ? JsonNodeKind::fraction : JsonNodeKind::outOfRange);
        // flag has two uses: the value of a boolean, and for number text whether the magnitude is
        // below one.
        pending_.back().flag = shape.belowOne ? 1 : 0;
    }

    void open(JsonNodeKind kind) {
        // The parser keeps its nesting on the heap; the bound protects everything that walks the tree.
        if (open_.size() >= kMaximumJsonDepth) {
            throw JsonDecodingError::dataCorrupted(
                {}, "The given data nests arrays and objects deeper than " + std::to_string(kMaximumJsonDepth) +
                        " levels.");
        }
        // Notes where the container's node will stand, so it must come before that node is
        // appended. The node is a placeholder until close fills in its span.
        open_.push_back(static_cast<std::uint32_t>(pending_.size()));
        pending_.emplace_back().kind = kind;
    }

    void close() {
        const std::uint32_t at = open_.back();
        open_.pop_back();
        // In {"a":[1,2]} the array closes first: 1 and 2 become nodes 0 and 1. The object then
        // places its key as node 2 and the array as node 3, and the root becomes node 4. Children
        // therefore have lower indices than their container.
        const auto first = static_cast<std::uint32_t>(tree_.nodes.size());
        const auto children = static_cast<std::uint32_t>(pending_.size() - at - 1);
        for (std::size_t i = at + 1; i < pending_.size(); ++i) {
            place(pending_[i]);
        }
        // Drops the children, now in the tree, and leaves the container as the last pending node,
        // where it counts as a finished value of its own parent.
        pending_.resize(at + 1);
        JsonNode& container = pending_.back();
        const bool isObject = container.kind == JsonNodeKind::object;
        // An object's span counts members, not nodes, so its key and value pairs are halved.
        const std::uint32_t count = isObject ? children / 2 : children;
        // Must be set before index is called, since that looks up keys through the container's
        // span.
        container.payload = JsonNode::span(first, count);
        if (isObject && count > detail::kIndexedObjectMembers) {
            index(container);
        }
    }

    // Moves a node into the tree; a container tells its children where it now is.
    void place(const JsonNode& node) {
        const auto position = static_cast<std::uint32_t>(tree_.nodes.size());
        tree_.nodes.push_back(node);
        if (node.kind == JsonNodeKind::array || node.kind == JsonNodeKind::object) {
            // The children are already in the tree when their container is placed, so their parent
            // can be filled in here. An object has two nodes for each member, and keys get a
            // parent too.
            const std::uint32_t children = node.kind == JsonNodeKind::object ? 2 * node.count() : node.count();
            for (std::uint32_t i = node.first(); i < node.first() + children; ++i) {
                tree_.nodes[i].parent = position;
            }
        }
    }

    // Sorts slot numbers and not the nodes, so the members keep their order in the text and their
    // positions stay valid.
    void index(const JsonNode& object) {
        const auto start = static_cast<std::uint32_t>(tree_.memberOrder.size());
        tree_.indexedObjects.emplace_back(object.first(), start);
        for (std::uint32_t slot = 0; slot < object.count(); ++slot) {
            tree_.memberOrder.push_back(slot);
        }
        // Stable, so that equal keys stay in the order of the text. JsonKeyedReader::find relies
        // on this to pick the last of them.
        std::stable_sort(tree_.memberOrder.begin() + start, tree_.memberOrder.end(),
                         [&](std::uint32_t a, std::uint32_t b) {
                             return tree_.keyOf(object, a) < tree_.keyOf(object, b);
                         });
    }

    Lexer lexer_;
    Token token_ = Token::uninitialized;
    JsonTree& tree_;
    // Acts as a stack: the open containers' nodes, each followed by its finished children so far.
    std::vector<JsonNode> pending_;
    std::vector<std::uint32_t> open_;  // positions in pending_ of the containers being read
};

std::string_view typeDescription(const JsonNode& node) {
    switch (node.kind) {
    case JsonNodeKind::null: return "null";
    case JsonNodeKind::boolean: return "a boolean";
    case JsonNodeKind::string: return "a string";
    case JsonNodeKind::array: return "an array";
    case JsonNodeKind::object: return "an object";
    case JsonNodeKind::unsignedInteger:
    case JsonNodeKind::signedInteger:
    case JsonNodeKind::fraction:
    case JsonNodeKind::outOfRange: return "a number";
    }
    return "an unknown value";
}

// Converts the stored token directly to the requested type. from_chars reports overflow and
// underflow with the same error; the node's flag separates them, so 1e-400 reads as 0 while 1e39
// read as float gives nothing.
template <typename Float>
std::optional<Float> readFloat(const JsonTree& tree, const JsonNode& node) {
    const std::string_view token = tree.textOf(node);
    Float value{};
    const auto result = std::from_chars(token.data(), token.data() + token.size(), value);
    if (result.ec == std::errc{}) {
        return value;
    }
    if (node.flag != 0) {  // underflow: the nearest value is a zero of the token's sign
        return token[0] == '-' ? -Float{0} : Float{0};
    }
    return std::nullopt;
}

// Spells the number for an error message. A fraction is normalised through double, so 2.50 shows
// as 2.5; a number beyond the double range is shown as it stood in the text.
std::string numberText(const JsonTree& tree, const JsonNode& node) {
    switch (node.kind) {
    case JsonNodeKind::unsignedInteger: return std::to_string(node.payload);
    case JsonNodeKind::signedInteger: return std::to_string(static_cast<std::int64_t>(node.payload));
    case JsonNodeKind::fraction: return detail::jsonDoubleText(readFloat<double>(tree, node).value_or(0.0));
    default: return std::string(tree.textOf(node));
    }
}

const JsonNode& nodeAt(JsonNodeRef at) noexcept { return at.tree->nodes[at.node]; }

// Null is reported as a missing value and any other wrong kind as a type mismatch, so callers can
// tell the two apart by the error case.
[[noreturn]] void throwMismatch(JsonNodeRef at, std::string_view expected) {
    const JsonNode& node = nodeAt(at);
    if (node.kind == JsonNodeKind::null) {
        throw JsonDecodingError(JsonDecodingError::Case::valueNotFound, at.tree->pathOf(at.node),
                                "Expected " + std::string(expected) + " value but found null instead.");
    }
    throw JsonDecodingError::typeMismatch(at.tree->pathOf(at.node), "Expected to decode " + std::string(expected) +
                                                                        " but found " +
                                                                        std::string(typeDescription(node)) + " instead.");
}

// For a value that is a number but not one the type can hold; a wrong kind of value goes to
// throwMismatch.
[[noreturn]] void throwOutOfRange(JsonNodeRef at, std::string_view typeName) {
    throw JsonDecodingError::typeMismatch(at.tree->pathOf(at.node), "Parsed JSON number <" +
                                                                        numberText(*at.tree, nodeAt(at)) +
                                                                        "> does not fit in " + std::string(typeName) + ".");
}

}  // namespace

// MARK: - JsonDocument

JsonDocument JsonDocument::parse(std::string_view text) {
    // The tree addresses text and nodes with 32 bits.
    if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
        throw JsonDecodingError::dataCorrupted({}, "The given data is too large to read as JSON.");
    }
    // The lexer would take a NUL for the end of the text and drop whatever follows it.
    if (const void* nul = std::memchr(text.data(), '\0', text.size())) {
        // memchr finds the first NUL, so the offset reported is that of the earliest one, counted
        // from 0.
        throwNotJson("NUL character at byte " +
                     std::to_string(static_cast<const char*>(nul) - text.data()) + ", which JSON text never holds");
    }
    auto tree = std::make_unique<JsonTree>();
    TreeParser(text, *tree).run();
    return JsonDocument(std::move(tree));
}

// The tree lives on the heap and the readers hold plain pointers to it. Moving the document leaves
// the tree where it is and readers stay usable, but they must not outlive the document that now
// owns it.
JsonDocument::JsonDocument(std::unique_ptr<JsonTree> tree) noexcept : tree_(std::move(tree)) {}
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
JsonDocument::~JsonDocument() = default;

// Dereferences the tree, so it must not be called on a document that has been moved from.
JsonValueReader JsonDocument::root() const noexcept { return JsonValueReader({tree_.get(), tree_->root}); }

// MARK: - JsonValueReader

JsonCodingPath JsonValueReader::codingPath() const { return at_.tree->pathOf(at_.node); }

bool JsonValueReader::isNull() const noexcept { return nodeAt(at_).kind == JsonNodeKind::null; }

bool JsonValueReader::decodeBool() const {
    const JsonNode& node = nodeAt(at_);
    if (node.kind != JsonNodeKind::boolean) {
        throwMismatch(at_, "Bool");
    }
    return node.flag != 0;
}

std::string JsonValueReader::decodeString() const { return std::string(decodeStringView()); }

// The view points into the tree's own text and is valid only as long as the tree is; decodeString
// makes a copy.
std::string_view JsonValueReader::decodeStringView() const {
    const JsonNode& node = nodeAt(at_);
    if (node.kind != JsonNodeKind::string) {
        throwMismatch(at_, "String");
    }
    return at_.tree->textOf(node);
}

// A number of the wrong size, sign or form leaves the switch and is reported as out of range.
// Values that are no numbers fail inside it as a mismatch: for a maximum of 255, 300 is out of
// range while "30" is a mismatch.
std::uint64_t JsonValueReader::decodeUnsigned(std::uint64_t maximum, std::string_view typeName) const {
    const JsonNode& node = nodeAt(at_);
    switch (node.kind) {
    case JsonNodeKind::unsignedInteger:
        if (node.payload <= maximum) {
            return node.payload;
        }
        break;
    case JsonNodeKind::signedInteger:
        if (node.payload == 0) {
            return 0;  // -0
        }
        break;
    case JsonNodeKind::fraction:
    case JsonNodeKind::outOfRange: break;
    default: throwMismatch(at_, typeName);
    }
    throwOutOfRange(at_, typeName);
}

std::int64_t JsonValueReader::decodeSigned(std::int64_t minimum, std::int64_t maximum,
                                           std::string_view typeName) const {
    const JsonNode& node = nodeAt(at_);
    switch (node.kind) {
    case JsonNodeKind::unsignedInteger:
        // Compared as unsigned, because the payload may exceed the int64 range and would turn
        // negative if cast first. This needs a maximum that is not negative.
        if (node.payload <= static_cast<std::uint64_t>(maximum)) {
            return static_cast<std::int64_t>(node.payload);
        }
        break;
    case JsonNodeKind::signedInteger: {
        const auto number = static_cast<std::int64_t>(node.payload);
        // Both bounds are tested, though signed nodes come from tokens with a minus sign, so it is
        // the minimum that usually decides.
        if (number >= minimum && number <= maximum) {
            return number;
        }
        break;
    }
    case JsonNodeKind::fraction:
    case JsonNodeKind::outOfRange: break;
    default: throwMismatch(at_, typeName);
    }
    throwOutOfRange(at_, typeName);
}

namespace {

// Each converted directly, so the value is rounded to its type once.
template <class Float, class Cursor>
Float decodeFloating(const Cursor& at, const char* typeName) {
    const JsonNode& node = nodeAt(at);
    switch (node.kind) {
    case JsonNodeKind::unsignedInteger: return static_cast<Float>(node.payload);
    case JsonNodeKind::signedInteger: {
        const auto number = static_cast<std::int64_t>(node.payload);
        return number == 0 ? -Float{0} : static_cast<Float>(number);  // a signed 0 is a negative zero token
    }
    case JsonNodeKind::fraction:
        // An empty result here is overflow of the requested type, such as 1e39 read as float, and
        // is reported as out of range; underflow has already become zero.
        if (const auto number = readFloat<Float>(*at.tree, node)) {
            return *number;
        }
        break;
    case JsonNodeKind::outOfRange: break;
    default: throwMismatch(at, typeName);
    }
    throwOutOfRange(at, typeName);
}

}  // namespace

double JsonValueReader::decodeDouble() const { return decodeFloating<double>(at_, "Double"); }

float JsonValueReader::decodeFloat() const { return decodeFloating<float>(at_, "Float"); }

// The kind is checked once here, which lets the keyed reader treat the node's children as pairs of
// key and value without testing again.
JsonKeyedReader JsonValueReader::object() const {
    if (nodeAt(at_).kind != JsonNodeKind::object) {
        throwMismatch(at_, "an object");
    }
    return JsonKeyedReader(at_);
}

JsonArrayReader JsonValueReader::array() const {
    if (nodeAt(at_).kind != JsonNodeKind::array) {
        throwMismatch(at_, "an array");
    }
    return JsonArrayReader(at_);
}

JsonDecodingError JsonValueReader::dataCorruptedError(std::string debugDescription) const {
    return JsonDecodingError::dataCorrupted(codingPath(), std::move(debugDescription));
}

JsonDecodingError JsonValueReader::typeMismatchError(std::string debugDescription) const {
    return JsonDecodingError::typeMismatch(codingPath(), std::move(debugDescription));
}

// MARK: - JsonKeyedReader

JsonCodingPath JsonKeyedReader::codingPath() const { return at_.tree->pathOf(at_.node); }

// Returns the node of the value, not of the key, or kNoJsonNode. When a key is repeated the last
// one wins on both routes: in {"a":1,"b":2,"a":3} key "a" resolves to slot 2, whose value is node
// first() + 5.
std::uint32_t JsonKeyedReader::find(std::string_view key) const noexcept {
    const JsonTree& tree = *at_.tree;
    const JsonNode& object = nodeAt(at_);
    if (const std::uint32_t* order = tree.orderOf(object)) {
        // The last of the equal keys is the one written last.
        const std::uint32_t* end = order + object.count();
        const std::uint32_t* past = std::upper_bound(
            order, end, key, [&](std::string_view wanted, std::uint32_t slot) { return wanted < tree.keyOf(object, slot); });
        // upper_bound gives the place behind the last key not greater than the wanted one. If that
        // place is the beginning, or the key before it differs, the object lacks the key.
        if (past == order || tree.keyOf(object, *(past - 1)) != key) {
            return kNoJsonNode;
        }
        return object.first() + 2 * *(past - 1) + 1;
    }
    // Scans from the back so that the first hit is the last duplicate. The decrement inside the
    // condition ends the unsigned loop correctly, also for an empty object.
    for (std::uint32_t slot = object.count(); slot-- > 0;) {
        if (tree.keyOf(object, slot) == key) {
            return object.first() + 2 * slot + 1;
        }
    }
    return kNoJsonNode;
}

// True as well for a key whose value is null; isNull on the value tells that case apart.
bool JsonKeyedReader::contains(std::string_view key) const { return find(key) != kNoJsonNode; }

// Returns the distinct keys in byte order, not in the order of the text. Views are sorted first
// and copied into strings at the end, so duplicates are not copied.
std::vector<std::string> JsonKeyedReader::keys() const {
    const JsonTree& tree = *at_.tree;
    const JsonNode& object = nodeAt(at_);
    std::vector<std::string_view> sorted;
    sorted.reserve(object.count());
    if (const std::uint32_t* order = tree.orderOf(object)) {
        for (std::uint32_t i = 0; i < object.count(); ++i) {
            sorted.push_back(tree.keyOf(object, order[i]));
        }
    } else {
        for (std::uint32_t slot = 0; slot < object.count(); ++slot) {
            sorted.push_back(tree.keyOf(object, slot));
        }
        std::sort(sorted.begin(), sorted.end());
    }
    // unique removes only neighbours, so it depends on both branches above having delivered sorted
    // keys.
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    return {sorted.begin(), sorted.end()};
}

JsonValueReader JsonKeyedReader::value(std::string_view key) const {
    const std::uint32_t found = find(key);
    if (found == kNoJsonNode) {
        // The path names the missing key itself, by extending the object's path with it, so the
        // message shows what was looked for and where.
        throw JsonDecodingError(JsonDecodingError::Case::keyNotFound, appending(codingPath(), JsonCodingKey(key)),
                                "No value associated with key \"" + std::string(key) + "\".");
    }
    return JsonValueReader({at_.tree, found});
}

JsonKeyedReader JsonKeyedReader::nestedObject(std::string_view key) const { return value(key).object(); }

JsonArrayReader JsonKeyedReader::nestedArray(std::string_view key) const { return value(key).array(); }

JsonDecodingError JsonKeyedReader::dataCorruptedError(std::string debugDescription) const {
    return JsonDecodingError::dataCorrupted(codingPath(), std::move(debugDescription));
}

JsonDecodingError JsonKeyedReader::typeMismatchError(std::string debugDescription) const {
    return JsonDecodingError::typeMismatch(codingPath(), std::move(debugDescription));
}

// MARK: - JsonArrayReader

JsonCodingPath JsonArrayReader::codingPath() const { return at_.tree->pathOf(at_.node); }

std::size_t JsonArrayReader::count() const noexcept { return nodeAt(at_).count(); }

// Hands out the elements in order. At the end it throws, with the path naming the index that does
// not exist.
JsonValueReader JsonArrayReader::nextValue() {
    if (isAtEnd()) {
        throw JsonDecodingError(JsonDecodingError::Case::valueNotFound, appending(codingPath(), JsonCodingKey(index_)),
                                "Unkeyed container is at end.");
    }
    // The position moves on before the element is decoded, so a failed decode of the returned
    // value does not make the next call yield the same element again.
    const auto index = static_cast<std::uint32_t>(index_++);
    return JsonValueReader({at_.tree, nodeAt(at_).first() + index});
}

JsonDecodingError JsonArrayReader::dataCorruptedError(std::string debugDescription) const {
    return JsonDecodingError::dataCorrupted(codingPath(), std::move(debugDescription));
}

}  // namespace brume
