// Frame encoding, the strict body parser and the incremental reader.
#include "Frame.hpp"

#include <XPC/Interface.hpp>

#include <utf8proc.h>

#include <cstring>
#include <limits>

namespace platform::xpc::detail {
namespace {

// Turns messages, replies, releases and goodbyes into framed bytes and back. Going out, an encode
// function sizes a Writer, appends the fields in wire order and lets finish() fill in the length.
// Coming in, FrameReader::take gathers header and body across reads of any size, and
// parseFrameBody walks the whole body with a Reader that checks bounds before each access.
// Malformed input leaves as a FrameError, so the caller gets a complete Frame or none. Writer and
// Reader must agree field by field; a change to one needs the same change in the other.
enum class ValueTag : std::uint8_t { nil = 0, data = 1, object = 2, error = 3 };

// Builds one frame in a single buffer; it is used once, since finish() moves the buffer out.
class Writer {
public:
    explicit Writer(FrameKind kind, std::size_t bodyHint) {
        bytes_.reserve(frameHeaderBytes + 1 + bodyHint);
        // Holds the header's place with zeros, because the body length is known only in finish().
        bytes_.resize(frameHeaderBytes);
        u8(static_cast<std::uint8_t>(kind));
    }
    void u8(std::uint8_t value) { bytes_.push_back(value); }
    void u16(std::uint16_t value) { little(value, 2); }
    void u32(std::uint32_t value) { little(value, 4); }
    void u64(std::uint64_t value) { little(value, 8); }
    void raw(const void* data, std::size_t size) {
        const auto* begin = static_cast<const std::uint8_t*>(data);
        bytes_.insert(bytes_.end(), begin, begin + size);
    }
    void text16(std::string_view text) {
        u16(static_cast<std::uint16_t>(text.size()));
        raw(text.data(), text.size());
    }
    void text32(std::string_view text) {
        u32(static_cast<std::uint32_t>(text.size()));
        raw(text.data(), text.size());
    }
    // The signed code travels as its two's complement bits, so -1 becomes eight 0xff bytes and
    // Reader::error() casts it back.
    void error(const Error& error) {
        text16(error.domain());
        u64(static_cast<std::uint64_t>(error.code()));
        text32(error.localizedDescription());
    }
    // Writes the count and then each value behind its tag, in the order Reader::values() expects.
    // A nil is its tag alone.
    void values(const std::vector<WireValue>& values) {
        u8(static_cast<std::uint8_t>(values.size()));
        for (const auto& value : values) {
            if (const auto* data = std::get_if<Data>(&value)) {
                u8(static_cast<std::uint8_t>(ValueTag::data));
                u32(static_cast<std::uint32_t>(data->size()));
                raw(data->data(), data->size());
            } else if (const auto* failure = std::get_if<Error>(&value)) {
                u8(static_cast<std::uint8_t>(ValueTag::error));
                error(*failure);
            } else if (const auto* object = std::get_if<ObjectReference>(&value)) {
                u8(static_cast<std::uint8_t>(ValueTag::object));
                u64(object->id);
            } else {
                u8(static_cast<std::uint8_t>(ValueTag::nil));
            }
        }
    }
    std::vector<std::uint8_t> finish() {
        // The length counts the kind byte but not the header: a release has a 9-byte body (kind 1,
        // id 8) and is 13 bytes in all.
        const auto body = static_cast<std::uint32_t>(bytes_.size() - frameHeaderBytes);
        for (std::size_t i = 0; i < frameHeaderBytes; ++i) {
            bytes_[i] = static_cast<std::uint8_t>(body >> (8 * i));
        }
        return std::move(bytes_);
    }

private:
    // Emits the lowest byte first whatever the machine's own byte order: 0x0102 as two bytes gives
    // 02 01.
    void little(std::uint64_t value, int count) {
        for (int i = 0; i < count; ++i) {
            bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    }
    std::vector<std::uint8_t> bytes_;
};

// Estimates the encoded size of a value list so that the Writer can reserve once. It steers only
// the reservation; a wrong figure costs memory or a reallocation, not a wrong frame.
std::size_t valuesHint(const std::vector<WireValue>& values) {
    std::size_t size = 1;
    for (const auto& value : values) {
        if (const auto* data = std::get_if<Data>(&value)) {
            // Tag 1 and length 4, then the bytes.
            size += 5 + data->size();
        } else if (const auto* failure = std::get_if<Error>(&value)) {
            // Tag 1, domain length 2, code 8 and description length 4 make 15.
            size += 15 + failure->domain().size() + failure->localizedDescription().size();
        } else {
            // Tag 1 and id 8 for an object; a nil needs only the tag, so it is overestimated by 8.
            size += 9;
        }
    }
    return size;
}

// Decodes the text one code point at a time and stops at the first invalid sequence. Empty text
// passes, and so does an embedded zero byte, since the length is explicit.
bool isUTF8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto remaining = static_cast<utf8proc_ssize_t>(text.size());
    // The length handed to utf8proc must stay positive here, as a negative one would make it read
    // up to a terminating zero.
    while (remaining > 0) {
        utf8proc_int32_t codepoint = 0;
        const utf8proc_ssize_t used = utf8proc_iterate(bytes, remaining, &codepoint);
        if (used <= 0 || codepoint < 0) {
            return false;
        }
        bytes += used;
        remaining -= used;
    }
    return true;
}

// A cursor over a body it does not own, so the body must outlive it. Each read advances offset_ or
// throws, and `what` names the field in the error text.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint8_t u8(const char* what) { return static_cast<std::uint8_t>(little(1, what)); }
    std::uint16_t u16(const char* what) { return static_cast<std::uint16_t>(little(2, what)); }
    std::uint32_t u32(const char* what) { return static_cast<std::uint32_t>(little(4, what)); }
    std::uint64_t u64(const char* what) { return little(8, what); }
    // Returns a view into the body, not a copy; text() and values() copy from it what the Frame
    // keeps.
    std::span<const std::uint8_t> raw(std::size_t size, const char* what) {
        need(size, what);
        auto span = bytes_.subspan(offset_, size);
        offset_ += size;
        return span;
    }
    std::string text(std::size_t size, const char* what) {
        const auto span = raw(size, what);
        std::string text(reinterpret_cast<const char*>(span.data()), span.size());
        if (!isUTF8(text)) {
            throw FrameError::invalidData(std::string(what) + " is not valid UTF-8");
        }
        return text;
    }
    Error error() {
        const std::size_t domainSize = u16("the error domain's length");
        // Checked before the text is read, as the 16-bit length could announce up to 65535 bytes.
        if (domainSize == 0 || domainSize > maximumDomainBytes) {
            throw FrameError::invalidData("an error domain of " + std::to_string(domainSize) + " bytes");
        }
        std::string domain = text(domainSize, "the error domain");
        const auto code = static_cast<std::int64_t>(u64("the error code"));
        const std::size_t descriptionSize = u32("the error description's length");
        std::string description = text(descriptionSize, "the error description");
        return Error(std::move(domain), code, std::move(description));
    }
    std::vector<WireValue> values() {
        const std::size_t count = u8("the value count");
        // The count byte can say up to 255, so the limit is applied before anything is reserved or
        // read.
        if (count > maximumFrameValues) {
            throw FrameError::invalidData(std::to_string(count) + " values, more than " +
                                          std::to_string(maximumFrameValues));
        }
        std::vector<WireValue> values;
        values.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t tag = u8("a value's tag");
            // Any byte may be cast, because the enum has a fixed underlying type; an unlisted tag
            // lands in default.
            switch (static_cast<ValueTag>(tag)) {
            case ValueTag::nil:
                values.emplace_back(std::monostate{});
                break;
            case ValueTag::data: {
                const std::size_t size = u32("a data value's length");
                const auto span = raw(size, "a data value");
                values.emplace_back(Data(span.begin(), span.end()));
                break;
            }
            case ValueTag::object: {
                const std::uint64_t id = u64("an object id");
                // Id 0 stands for the root object, which is not passed as an argument.
                if (id == 0) {
                    throw FrameError::invalidData("an object argument with id 0");
                }
                values.emplace_back(ObjectReference{id});
                break;
            }
            case ValueTag::error:
                values.emplace_back(error());
                break;
            default:
                throw FrameError::invalidData("a value with the unknown tag " + std::to_string(tag));
            }
        }
        return values;
    }
    // Makes the parser strict: bytes left over after the last field are an error, not ignored.
    void end() const {
        if (offset_ != bytes_.size()) {
            throw FrameError::invalidData(std::to_string(bytes_.size() - offset_) +
                                          " unexpected bytes after the frame's contents");
        }
    }

private:
    void need(std::size_t size, const char* what) const {
        // Compares with what is left instead of adding size to offset_, so a huge length cannot
        // overflow the sum. The subtraction cannot wrap, because offset_ never passes the end.
        if (size > bytes_.size() - offset_) {
            throw FrameError::invalidData(std::string(what) + " runs past the end of the frame");
        }
    }
    std::uint64_t little(int count, const char* what) {
        need(static_cast<std::size_t>(count), what);
        std::uint64_t value = 0;
        for (int i = 0; i < count; ++i) {
            // Widens each byte to 64 bits before the shift; a promoted int could not be shifted by
            // up to 56.
            value |= std::uint64_t{bytes_[offset_ + static_cast<std::size_t>(i)]} << (8 * i);
        }
        offset_ += static_cast<std::size_t>(count);
        return value;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t offset_ = 0;
};

}  // namespace

FrameError FrameError::emptyFrame() {
    return {Case::emptyFrame, "The message frame is empty.", "emptyFrame"};
}

FrameError FrameError::frameTooLarge(std::uint64_t size, std::uint64_t limit) {
    return {Case::frameTooLarge,
            "The message frame of " + std::to_string(size) + " bytes exceeds the limit of " + std::to_string(limit) +
                " bytes.",
            "frameTooLarge(" + std::to_string(size) + ", " + std::to_string(limit) + ")"};
}

FrameError FrameError::truncatedFrame(std::uint64_t received, std::uint64_t expected) {
    return {Case::truncatedFrame,
            "The connection ended inside a message frame (" + std::to_string(received) + " of " +
                std::to_string(expected) + " bytes).",
            "truncatedFrame(" + std::to_string(received) + ", " + std::to_string(expected) + ")"};
}

FrameError FrameError::unknownKind(std::uint8_t kind) {
    return {Case::unknownKind, "The message frame has the unknown kind " + std::to_string(kind) + ".",
            "unknownKind(" + std::to_string(kind) + ")"};
}

FrameError FrameError::unexpectedReply(std::uint64_t replyId) {
    return {Case::unexpectedReply,
            "The peer sent a reply for call " + std::to_string(replyId) + ", which is not waiting for one.",
            "unexpectedReply(" + std::to_string(replyId) + ")"};
}

FrameError FrameError::invalidData(std::string detail) {
    // Built first because both texts need the detail: one is a sentence, the other the compact
    // form that what() returns.
    std::string what = "invalidData(" + detail + ")";
    return {Case::invalidData, "The message frame is malformed: " + detail + ".", std::move(what)};
}

std::vector<std::uint8_t> encodeMessage(std::uint64_t target, std::uint64_t replyId, std::string_view selector,
                                        const std::vector<WireValue>& values) {
    // Target 8, reply id 8 and selector length 2 make 18; the Writer adds the header and kind
    // itself.
    Writer writer(FrameKind::message, 18 + selector.size() + valuesHint(values));
    writer.u64(target);
    writer.u64(replyId);
    writer.text16(selector);
    writer.values(values);
    return writer.finish();
}

std::vector<std::uint8_t> encodeReply(std::uint64_t replyId, const std::vector<WireValue>& values) {
    Writer writer(FrameKind::reply, 8 + valuesHint(values));
    writer.u64(replyId);
    writer.values(values);
    return writer.finish();
}

std::vector<std::uint8_t> encodeReplyFailure(std::uint64_t replyId, const Error& failure) {
    // Reply id 8 plus an error's fixed 14 bytes (2 + 8 + 4) make 22; there is no value tag here.
    Writer writer(FrameKind::replyFailure, 22 + failure.domain().size() + failure.localizedDescription().size());
    writer.u64(replyId);
    writer.error(failure);
    return writer.finish();
}

std::vector<std::uint8_t> encodeRelease(std::uint64_t object) {
    Writer writer(FrameKind::release, 8);
    writer.u64(object);
    return writer.finish();
}

std::vector<std::uint8_t> encodeGoodbye(std::string_view text) {
    Writer writer(FrameKind::goodbye, 4 + text.size());
    writer.text32(text);
    return writer.finish();
}

// Reads the kind byte, then the fields of that kind in wire order, and finally checks that nothing
// remains. Fields that belong to other kinds keep their defaults.
Frame parseFrameBody(std::span<const std::uint8_t> body) {
    if (body.empty()) {
        throw FrameError::emptyFrame();
    }
    Reader reader(body.subspan(1));
    Frame frame;
    switch (static_cast<FrameKind>(body[0])) {
    case FrameKind::message: {
        frame.kind = FrameKind::message;
        frame.target = reader.u64("the target");
        frame.replyId = reader.u64("the reply id");
        const std::size_t selectorSize = reader.u16("the selector's length");
        // The same limits as the Interface constructor applies, so a selector that an interface
        // can declare is not refused for its length.
        if (selectorSize == 0 || selectorSize > Interface::maximumSelectorBytes) {
            throw FrameError::invalidData("a selector of " + std::to_string(selectorSize) + " bytes");
        }
        frame.selector = reader.text(selectorSize, "the selector");
        frame.values = reader.values();
        break;
    }
    case FrameKind::reply:
        frame.kind = FrameKind::reply;
        frame.replyId = reader.u64("the reply id");
        frame.values = reader.values();
        break;
    case FrameKind::replyFailure:
        frame.kind = FrameKind::replyFailure;
        frame.replyId = reader.u64("the reply id");
        frame.failure = reader.error();
        break;
    case FrameKind::release:
        frame.kind = FrameKind::release;
        frame.object = reader.u64("the object id");
        if (frame.object == 0) {
            throw FrameError::invalidData("a release of the root object");
        }
        break;
    case FrameKind::goodbye: {
        frame.kind = FrameKind::goodbye;
        const std::size_t size = reader.u32("the goodbye text's length");
        frame.text = reader.text(size, "the goodbye text");
        break;
    }
    default:
        throw FrameError::unknownKind(body[0]);
    }
    // Reply id 0 marks a one-way message, so it is valid in a message but can never name a call to
    // answer.
    if ((frame.kind == FrameKind::reply || frame.kind == FrameKind::replyFailure) && frame.replyId == 0) {
        throw FrameError::invalidData("a reply for call 0");
    }
    reader.end();
    return frame;
}

// Finishes at most one frame per call and returns the bytes used; feed() calls it again with the
// rest and resets the state after each whole body. With 2 header bytes stored and 10 new ones, it
// uses 2 for the header and leaves 8 for the body.
std::size_t FrameReader::take(std::span<const std::uint8_t> bytes, bool& complete) {
    std::size_t used = 0;
    if (headerBytes_ < frameHeaderBytes) {
        used = std::min(frameHeaderBytes - headerBytes_, bytes.size());
        std::memcpy(header_ + headerBytes_, bytes.data(), used);
        headerBytes_ += used;
        // The header is still split across reads; its bytes wait in header_ for the next call.
        if (headerBytes_ < frameHeaderBytes) {
            return used;
        }
        std::uint64_t length = 0;
        for (std::size_t i = 0; i < frameHeaderBytes; ++i) {
            length |= std::uint64_t{header_[i]} << (8 * i);
        }
        if (length == 0) {
            throw FrameError::emptyFrame();
        }
        // Refused before expected_ is set, so the size arithmetic below works only with lengths
        // within the limit.
        if (length > limit_) {
            throw FrameError::frameTooLarge(length, limit_);
        }
        expected_ = static_cast<std::size_t>(length);
        bytes = bytes.subspan(used);
    }
    // Stops at the body's end, since the remaining bytes may already belong to the next frame.
    const std::size_t part = std::min(expected_ - body_.size(), bytes.size());
    // A peer that has sent a good part of its frame has earned the whole buffer at once.
    if (body_.capacity() < expected_ && body_.size() + part >= std::min<std::size_t>(expected_, 1 << 20)) {
        // For a 5 MiB body this runs once 1 MiB has arrived; until then the buffer grows with the
        // data. A smaller body reserves only when its last bytes are here.
        body_.reserve(expected_);
    }
    body_.insert(body_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(part));
    complete = body_.size() == expected_;
    return used + part;
}

// Stored header bytes mean an unfinished frame, because feed() sets the count back to 0 after each
// body. A header announcing 10 bytes followed by 3 reports 7 of 14; a header cut after 2 bytes
// reports 2 of 4, as expected_ is still 0.
void FrameReader::finish() const {
    if (headerBytes_ != 0) {
        throw FrameError::truncatedFrame(headerBytes_ + body_.size(), frameHeaderBytes + expected_);
    }
}

}  // namespace platform::xpc::detail
