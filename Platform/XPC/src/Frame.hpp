// The bytes on the socket. A frame is a 4-byte little-endian body length and the body; the body's first
// byte is its kind:
//
//   message       u64 target, u64 reply id (0: one-way), u16 selector length, selector, values
//   reply         u64 reply id, values
//   replyFailure  u64 reply id, error
//   release       u64 object id          (the sender dropped its last proxy of that object)
//   goodbye       u32 length, text       (why the sender is closing the connection)
//
// values are a u8 count and each value a u8 tag: 0 nil, 1 data (u32 length, bytes), 2 object (u64 id
// of an object the sender exports), 3 error (u16 domain length, domain, i64 code, u32 length,
// description). Integers are little-endian; texts are UTF-8. A target or object id names an object in
// the receiver's (target) or the sender's (object argument) table; 0 is the root exported object.
//
// The reader takes bytes as they arrive and hands out whole bodies; it refuses an empty frame or one
// over the limit from its header alone, before the body is read, and grows a body's buffer only as its
// bytes come, so a header cannot make it allocate.
#pragma once

#include <XPC/Error.hpp>
#include <XPC/Value.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <variant>
#include <vector>

namespace platform::xpc::detail {

enum class FrameKind : std::uint8_t { message = 1, reply = 2, replyFailure = 3, release = 4, goodbye = 5 };

inline constexpr std::size_t frameHeaderBytes = 4;
// Room for the selector, the tags and the lengths of a message beyond its data.
inline constexpr std::size_t frameAllowanceBytes = 64 * 1024;
inline constexpr std::size_t maximumFrameValues = 16;
inline constexpr std::size_t maximumDomainBytes = 1024;

class FrameError : public std::exception {
public:
    enum class Case : std::uint8_t { emptyFrame, frameTooLarge, truncatedFrame, unknownKind, unexpectedReply, invalidData };

    // frameTooLarge: (size, limit); truncatedFrame: (received, expected); unknownKind: (kind);
    // unexpectedReply: (reply id); invalidData: the detail text.
    static FrameError emptyFrame();
    static FrameError frameTooLarge(std::uint64_t size, std::uint64_t limit);
    static FrameError truncatedFrame(std::uint64_t received, std::uint64_t expected);
    static FrameError unknownKind(std::uint8_t kind);
    static FrameError unexpectedReply(std::uint64_t replyId);
    static FrameError invalidData(std::string detail);

    Case kind() const noexcept { return case_; }
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    FrameError(Case value, std::string description, std::string what)
        : case_(value), description_(std::move(description)), what_(std::move(what)) {}

    Case case_;
    std::string description_;
    std::string what_;
};

// A value as it travels: an object is its id in the sender's table.
struct ObjectReference {
    std::uint64_t id;
    friend bool operator==(ObjectReference, ObjectReference) = default;
};
using WireValue = std::variant<std::monostate, Data, Error, ObjectReference>;

struct Frame {
    FrameKind kind = FrameKind::message;
    std::uint64_t target = 0;   // message
    std::uint64_t replyId = 0;  // message, reply, replyFailure
    std::uint64_t object = 0;   // release
    std::string selector;       // message
    std::vector<WireValue> values;
    std::optional<Error> failure;  // replyFailure
    std::string text;              // goodbye
};

// Encoders: the whole frame, header included, in one buffer. `values` hold no object of their own (the
// caller has replaced exported objects by references). No size check here.
std::vector<std::uint8_t> encodeMessage(std::uint64_t target, std::uint64_t replyId, std::string_view selector,
                                        const std::vector<WireValue>& values);
std::vector<std::uint8_t> encodeReply(std::uint64_t replyId, const std::vector<WireValue>& values);
std::vector<std::uint8_t> encodeReplyFailure(std::uint64_t replyId, const Error& failure);
std::vector<std::uint8_t> encodeRelease(std::uint64_t object);
std::vector<std::uint8_t> encodeGoodbye(std::string_view text);

// Reads one body. Throws FrameError: emptyFrame, unknownKind, invalidData.
Frame parseFrameBody(std::span<const std::uint8_t> body);

class FrameReader {
public:
    explicit FrameReader(std::size_t maximumBodyBytes) noexcept : limit_(maximumBodyBytes) {}

    // Takes the next bytes of the stream and calls `onBody(std::vector<std::uint8_t>&&)` for each body they
    // complete, in order. Throws FrameError (emptyFrame, frameTooLarge) on a bad header, and whatever
    // onBody throws; the reader is unusable afterwards.
    template <class OnBody>
    void feed(std::span<const std::uint8_t> bytes, OnBody&& onBody);

    // At the end of the stream: throws FrameError::truncatedFrame when it ends inside a frame.
    void finish() const;

private:
    // Consumes header or body bytes; returns how many it took, and sets `complete` when a body is whole.
    std::size_t take(std::span<const std::uint8_t> bytes, bool& complete);

    std::size_t limit_;
    std::uint8_t header_[frameHeaderBytes] = {};
    std::size_t headerBytes_ = 0;
    std::size_t expected_ = 0;
    std::vector<std::uint8_t> body_;
};

template <class OnBody>
void FrameReader::feed(std::span<const std::uint8_t> bytes, OnBody&& onBody) {
    while (!bytes.empty()) {
        bool complete = false;
        const std::size_t used = take(bytes, complete);
        bytes = bytes.subspan(used);
        if (complete) {
            std::vector<std::uint8_t> body = std::move(body_);
            body_ = {};
            headerBytes_ = 0;
            expected_ = 0;
            onBody(std::move(body));
        }
    }
}

}  // namespace platform::xpc::detail
