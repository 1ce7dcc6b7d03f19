// The JSON writer: values streamed once into the output text with their checks (finite numbers, UTF-8 text)
// made on the way. In sorted order each object is written as its members come and, when it closes with
// its keys out of order, its members are moved into order within the text; no second tree is built.
#include <BrumeCore/JsonWriter.hpp>

#include "JsonNumberText.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

namespace brume {

// Goes through the float's shortest decimal text, so 0.1f becomes the double 0.1 and not
// 0.10000000149011612, its exact widened value.
JsonValue jsonFloat(float value) {
    if (!std::isfinite(value)) {
        return JsonValue(static_cast<double>(value));  // refused by encodeJson with its path
    }
    // Scientific style: in plain style the shortest text of 123456792.0f is its exact digits, not 1.2345679e8.
    char text[detail::kJsonNumberTextCapacity];
    const auto printed = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
    double shortest = 0.0;
    // to_chars writes no terminator, so the parse is bounded by the end it returned.
    const auto scanned = std::from_chars(text, printed.ptr, shortest);
    // Rounding twice (decimal to double to float) could in principle land elsewhere; keep the exact
    // value then.
    if (printed.ec != std::errc{} || scanned.ec != std::errc{} || static_cast<float>(shortest) != value ||
        std::signbit(shortest) != std::signbit(value)) {
        // The sign is tested separately above because -0.0 and 0.0 compare equal.
        return JsonValue(static_cast<double>(value));
    }
    return JsonValue(shortest);
}

namespace {

// Bytes copied into a string as they are: printable ASCII other than the quote and the backslash.
constexpr std::array<bool, 256> kPlainBytes = [] {
    // Starts all false, so control bytes and bytes from 0x80 up leave the fast path in
    // appendQuoted.
    std::array<bool, 256> plain{};
    // The range takes in 0x7F, a control character that JSON allows unescaped.
    for (int byte = 0x20; byte < 0x80; ++byte) {
        plain[static_cast<std::size_t>(byte)] = byte != '"' && byte != '\\';
    }
    return plain;
}();

// Expects a value already found not finite; any other positive number would be named infinity too.
std::string_view nonFiniteName(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    return value > 0 ? "infinity" : "-infinity";
}

}  // namespace

JsonEncoder::JsonEncoder(JsonKeyOrder order) : order_(order) { out_.reserve(256); }

// In tree mode the write methods build tree_ through insert and return before touching out_,
// frames_ or order_.
JsonEncoder::JsonEncoder(IntoTree) : order_(JsonKeyOrder::fieldOrder), intoTree_(true) {}

std::string JsonEncoder::take() && { return std::move(out_); }

JsonValue JsonEncoder::takeTree() && { return std::move(tree_); }

// Rebuilds the coding path from the open frames, outermost first, then throws. For a NaN as second
// element under key "a", the frames give "a" and then 2 - 1 = 1.
void JsonEncoder::fail(std::string debugDescription) const {
    JsonCodingPath path;
    path.reserve(frames_.size());
    for (const Frame& frame : frames_) {
        if (frame.isObject) {
            path.emplace_back(frame.key);
        } else {
            // beforeValue has already counted the failing element, so its index is one less than
            // the count. A check made before beforeValue would report the wrong index.
            path.emplace_back(frame.count - 1);
        }
    }
    throw JsonEncodingError(std::move(path), std::move(debugDescription));
}

// Puts a value in the innermost open container and returns its address, which beginObject and
// beginArray push on openValues_. That address holds while the container is open, because new
// values go into the innermost one and its parent gets no new element until it closes.
JsonValue* JsonEncoder::insert(JsonValue value) {
    if (openValues_.empty()) {
        // With no container open the value becomes the root, replacing any earlier one.
        tree_ = std::move(value);
        return &tree_;
    }
    JsonValue& container = *openValues_.back();
    if (container.is_array()) {
        container.push_back(std::move(value));
        return &container.back();
    }
    // As JsonObjectWriter: a key written again keeps its place and takes the new value.
    JsonValue& slot = container[pendingKey_];
    // One pendingKey_ is enough for nested objects: the outer key is used here as the inner object
    // is inserted, before an inner key can overwrite it.
    slot = std::move(value);
    return &slot;
}

// Writes the comma between array elements and counts them. Object members get theirs from key(),
// so here an object frame is left alone.
void JsonEncoder::beforeValue() {
    if (frames_.empty()) {
        return;
    }
    Frame& frame = frames_.back();
    if (!frame.isObject) {
        if (frame.count > 0) {
            out_.push_back(',');
        }
        ++frame.count;
    }
}

// Copies stretches of plain bytes in one append each. Any other byte first flushes the stretch
// before it, is then written in its own form, and starts a new stretch after itself.
void JsonEncoder::appendQuoted(std::string_view text, bool isKey) {
    out_.push_back('"');
    const char* at = text.data();
    const char* const end = at + text.size();
    const char* run = at;
    while (at < end) {
        // Where char is signed, a byte from 0x80 up would be a negative index without this cast.
        const auto byte = static_cast<unsigned char>(*at);
        if (kPlainBytes[byte]) {
            ++at;
            continue;
        }
        out_.append(run, at);
        if (byte >= 0x80) {
            utf8proc_int32_t codePoint = 0;
            // Decodes one code point and reads no further than the end of the text, so a sequence
            // cut short is an error. Valid sequences are copied unescaped: "é" is the two bytes C3
            // A9 and moves the position by 2.
            const utf8proc_ssize_t length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(at),
                                                             end - at, &codePoint);
            if (length <= 0 || codePoint < 0) {
                fail(isKey ? "Unable to encode a key that is not valid UTF-8."
                           : "Unable to encode text that is not valid UTF-8.");
            }
            out_.append(at, static_cast<std::size_t>(length));
            at += length;
        } else {
            switch (byte) {
            case '"': out_.append("\\\""); break;
            case '\\': out_.append("\\\\"); break;
            case '\b': out_.append("\\b"); break;
            case '\f': out_.append("\\f"); break;
            case '\n': out_.append("\\n"); break;
            case '\r': out_.append("\\r"); break;
            case '\t': out_.append("\\t"); break;
            default: {
                constexpr char hex[] = "0123456789abcdef";
                const char escape[] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xF]};
                out_.append(escape, sizeof escape);
                break;
            }
            }
            ++at;
        }
        run = at;
    }
    out_.append(run, at);
    out_.push_back('"');
}

void JsonEncoder::writeNull() {
    if (intoTree_) {
        insert(JsonValue(nullptr));
        return;
    }
    beforeValue();
    out_.append("null");
}

void JsonEncoder::writeBool(bool value) {
    if (intoTree_) {
        insert(JsonValue(value));
        return;
    }
    beforeValue();
    out_.append(value ? "true" : "false");
}

void JsonEncoder::writeUnsigned(std::uint64_t value) {
    if (intoTree_) {
        insert(JsonValue(value));
        return;
    }
    beforeValue();
    char text[detail::kJsonNumberTextCapacity];
    out_.append(text, detail::writeJsonUnsigned(text, value));
}

void JsonEncoder::writeSigned(std::int64_t value) {
    if (intoTree_) {
        insert(JsonValue(value));
        return;
    }
    beforeValue();
    char text[detail::kJsonNumberTextCapacity];
    out_.append(text, detail::writeJsonSigned(text, value));
}

void JsonEncoder::writeDouble(double value) {
    if (intoTree_) {
        // The tree takes the number unchecked; the finite test is made when a value is written as
        // text.
        insert(JsonValue(value));
        return;
    }
    // Comes before the finite check so that an array element is counted by the time fail reads its
    // index.
    beforeValue();
    if (!std::isfinite(value)) {
        fail("Unable to encode " + std::string(nonFiniteName(value)) + " directly in JSON.");
    }
    char text[detail::kJsonNumberTextCapacity];
    out_.append(text, detail::writeJsonDouble(text, value));
}

void JsonEncoder::writeFloat(float value) {
    if (intoTree_) {
        // Uses jsonFloat so that the tree holds the double with the float's short decimal form.
        insert(jsonFloat(value));
        return;
    }
    beforeValue();
    if (!std::isfinite(value)) {
        fail("Unable to encode " + std::string(nonFiniteName(static_cast<double>(value))) + " directly in JSON.");
    }
    char text[detail::kJsonNumberTextCapacity];
    out_.append(text, detail::writeJsonFloat(text, value));
}

void JsonEncoder::writeString(std::string_view value) {
    if (intoTree_) {
        insert(JsonValue(value));
        return;
    }
    beforeValue();
    appendQuoted(value, false);
}

// Replays a finished tree through the same write methods as streamed values, so the checks and the
// key order apply to it too. It calls itself once per nesting level.
void JsonEncoder::writeJsonValue(const JsonValue& value) {
    if (intoTree_) {
        insert(value);
        return;
    }
    switch (value.type()) {
    case JsonValue::value_t::null: writeNull(); break;
    case JsonValue::value_t::boolean: writeBool(value.get<bool>()); break;
    case JsonValue::value_t::number_integer: writeSigned(value.get<std::int64_t>()); break;
    case JsonValue::value_t::number_unsigned: writeUnsigned(value.get<std::uint64_t>()); break;
    case JsonValue::value_t::number_float: writeDouble(value.get<double>()); break;
    case JsonValue::value_t::string: writeString(value.get_ref<const std::string&>()); break;
    case JsonValue::value_t::array:
        beginArray();
        for (const JsonValue& element : value) {
            writeJsonValue(element);
        }
        endArray();
        break;
    case JsonValue::value_t::object:
        beginObject();
        for (const auto& [name, member] : value.items()) {
            key(name);
            writeJsonValue(member);
        }
        endObject();
        break;
    case JsonValue::value_t::binary:
        beforeValue();
        // fail throws, so control does not run on into the next case.
        fail("Unable to encode binary data directly in JSON.");
    case JsonValue::value_t::discarded:
        beforeValue();
        fail("Unable to encode a discarded value.");
    }
}

void JsonEncoder::beginObject() {
    if (intoTree_) {
        // The empty object is placed in its parent first and filled through the pointer, so
        // closing it is just a pop.
        openValues_.push_back(insert(JsonValue::object()));
        return;
    }
    beforeValue();
    out_.push_back('{');
    // The body starts after the brace. members_ is one stack shared by the open objects, and this
    // frame remembers where its own entries begin.
    frames_.push_back({out_.size(), static_cast<std::uint32_t>(members_.size()), 0, true, {}});
}

void JsonEncoder::key(std::string_view key) {
    if (intoTree_) {
        pendingKey_.assign(key);
        return;
    }
    Frame& frame = frames_.back();
    frame.key = key;
    const bool sorted = order_ == JsonKeyOrder::sorted;
    if (frame.count > 0) {
        if (sorted) {
            // The previous member ends before the comma, so spans can be reordered without
            // carrying separators. Nested objects have removed their entries by now, so back()
            // belongs to this object.
            members_.back().end = out_.size();
        }
        out_.push_back(',');
    }
    ++frame.count;
    if (sorted) {
        // The span starts at the key's opening quote. The raw key goes into keys_, so sorting
        // compares unescaped bytes.
        members_.push_back({keys_.size(), key.size(), out_.size(), 0});
        keys_.append(key);
    }
    appendQuoted(key, true);
    out_.push_back(':');
}

void JsonEncoder::endObject() {
    if (intoTree_) {
        openValues_.pop_back();
        return;
    }
    // Copied, because pop_back destroys the frame.
    const Frame frame = frames_.back();
    frames_.pop_back();
    if (order_ == JsonKeyOrder::sorted && frame.count > 0) {
        members_.back().end = out_.size();
        const auto first = members_.begin() + frame.firstMember;
        const auto keyOf = [&](const Member& member) {
            return std::string_view(keys_).substr(member.keyOffset, member.keyLength);
        };
        // Looks for neighbours that are not strictly ascending. Equal keys count as out of order,
        // so duplicates also reach the rewrite that drops them.
        const bool inOrder = std::adjacent_find(first, members_.end(), [&](const Member& a, const Member& b) {
                                 return !(keyOf(a) < keyOf(b));
                             }) == members_.end();
        if (!inOrder) {
            ranks_.clear();
            for (std::uint32_t i = 0; i < frame.count; ++i) {
                ranks_.push_back(i);
            }
            // Stability keeps equal keys in the order written, which leaves the latest one last in
            // its group.
            std::stable_sort(ranks_.begin(), ranks_.end(), [&](std::uint32_t a, std::uint32_t b) {
                return keyOf(first[a]) < keyOf(first[b]);
            });
            // Only text from bodyStart on is rewritten, so spans recorded by enclosing objects
            // stay valid. For {"b":1,"a":2} bodyStart is 1 and the spans are 1 to 6 and 7 to 12;
            // the ranks 1, 0 copy scratch offset 6, then offset 0, five bytes each, giving
            // {"a":2,"b":1}.
            scratch_.assign(out_, frame.bodyStart);
            out_.resize(frame.bodyStart);
            bool written = false;
            for (std::size_t i = 0; i < ranks_.size(); ++i) {
                // Of a key written twice the last value stands, as in a JsonObjectWriter.
                const Member& member = first[ranks_[i]];
                if (i + 1 < ranks_.size() && keyOf(first[ranks_[i + 1]]) == keyOf(member)) {
                    continue;
                }
                // A flag and not i > 0, since skipped duplicates may come before the first member
                // written.
                if (written) {
                    out_.push_back(',');
                }
                out_.append(scratch_, member.begin - frame.bodyStart, member.end - member.begin);
                written = true;
            }
        }
        // Must come before the erase, which invalidates first. Both stacks return to their state
        // before this object.
        keys_.resize(first->keyOffset);
        members_.erase(first, members_.end());
    }
    out_.push_back('}');
}

void JsonEncoder::beginArray() {
    if (intoTree_) {
        openValues_.push_back(insert(JsonValue::array()));
        return;
    }
    beforeValue();
    out_.push_back('[');
    // Arrays record no members, so firstMember stays 0; count serves for commas and for the index
    // in error paths.
    frames_.push_back({out_.size(), 0, 0, false, {}});
}

void JsonEncoder::endArray() {
    if (intoTree_) {
        openValues_.pop_back();
        return;
    }
    frames_.pop_back();
    out_.push_back(']');
}

// If a value cannot be encoded, the JsonEncodingError passes to the caller and no partial text is
// returned.
std::string encodeJson(const JsonValue& value, JsonKeyOrder order) {
    JsonEncoder encoder(order);
    encoder.write(value);
    return std::move(encoder).take();
}

}  // namespace brume
