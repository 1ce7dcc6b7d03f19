// The frame codec: what is written reads back the same however the stream is cut, and every malformed
// body is refused with its reason.
#include "Frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace xpc = platform::xpc;
using namespace xpc::detail;
using Bytes = std::vector<std::uint8_t>;

// Checks the frame codec without any socket: frames made by the encoders, or bodies put together
// byte by byte, go through FrameReader and parseFrameBody. FrameReader takes the stream in pieces,
// checks the length header and hands out whole bodies without it; finish() then reports a stream
// that stopped inside a frame. parseFrameBody turns one body into a Frame or throws a FrameError
// with a kind and a description. The small helpers build the raw input, numbers with the lowest
// byte first, so that le(50, 2) is {50, 0}.
Bytes le(std::uint64_t value, int count) {
    Bytes out;
    for (int i = 0; i < count; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Gives the bare characters, without a length or a terminator; where the format wants a length,
// the caller puts it in front.
Bytes text(std::string_view value) {
    return Bytes(value.begin(), value.end());
}

// Feeds the stream in pieces of chunk bytes and returns the bodies in order. The chunk must not be
// 0, or the loop would never advance. A stream that ends inside a frame makes finish() throw, so a
// normal return means that the stream ended between two frames.
std::vector<Bytes> readAll(const Bytes& stream, std::size_t chunk, std::size_t limit = 1 << 20) {
    FrameReader reader(limit);
    std::vector<Bytes> bodies;
    for (std::size_t i = 0; i < stream.size(); i += chunk) {
        // The last piece may be shorter: 10 bytes in chunks of 3 are fed as 3, 3, 3 and 1.
        const std::size_t size = std::min(chunk, stream.size() - i);
        reader.feed(std::span<const std::uint8_t>(stream.data() + i, size), [&](Bytes&& body) { bodies.push_back(body); });
    }
    reader.finish();
    return bodies;
}

TEST(Frame, EveryKindReadsBackAcrossAnyCut) {
    // The negative code shows that the sign survives, the accents that text is carried as bytes of
    // UTF-8, and the 300 letters that the length needs more than one byte.
    const xpc::Error failure("some.domain", -3, "Ünïcode text, " + std::string(300, 'y'));
    Bytes stream;
    const auto append = [&stream](const Bytes& frame) { stream.insert(stream.end(), frame.begin(), frame.end()); };
    // One message with each sort of value: data, nil, an error and an object reference.
    append(encodeMessage(0, 9, "send:reply:", {xpc::Data{1, 2, 3}, std::monostate{}, failure, ObjectReference{4}}));
    append(encodeReply(9, {xpc::Data{}, failure}));
    append(encodeReplyFailure(10, failure));
    append(encodeRelease(4));
    append(encodeGoodbye("bye"));

    // With chunks of 1 or 3 bytes no four-byte header can arrive in one piece, and with the whole
    // stream in one piece a single feed must yield all five bodies.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{64}, stream.size()}) {
        SCOPED_TRACE(chunk);
        const auto bodies = readAll(stream, chunk);
        ASSERT_EQ(bodies.size(), 5u);
        const Frame message = parseFrameBody(bodies[0]);
        EXPECT_EQ(message.kind, FrameKind::message);
        EXPECT_EQ(message.target, 0u);
        EXPECT_EQ(message.replyId, 9u);
        EXPECT_EQ(message.selector, "send:reply:");
        ASSERT_EQ(message.values.size(), 4u);
        EXPECT_EQ(std::get<xpc::Data>(message.values[0]), (xpc::Data{1, 2, 3}));
        EXPECT_TRUE(std::holds_alternative<std::monostate>(message.values[1]));
        EXPECT_EQ(std::get<xpc::Error>(message.values[2]), failure);
        EXPECT_EQ(std::get<ObjectReference>(message.values[3]).id, 4u);
        const Frame reply = parseFrameBody(bodies[1]);
        EXPECT_EQ(reply.kind, FrameKind::reply);
        // Empty data must stay data: std::get would throw if it had come back as nil.
        EXPECT_EQ(std::get<xpc::Data>(reply.values[0]), xpc::Data{});
        EXPECT_EQ(parseFrameBody(bodies[2]).failure, failure);
        EXPECT_EQ(parseFrameBody(bodies[3]).object, 4u);
        EXPECT_EQ(parseFrameBody(bodies[4]).text, "bye");
    }
}

TEST(Frame, HeadersAreRefusedBeforeTheirBody) {
    // Only the four header bytes arrive: an empty frame and one over the limit are refused from them.
    struct Case {
        const char* name;
        std::uint32_t length;
        FrameError::Case expected;
        const char* description;
    };
    const Case cases[] = {
        {"empty", 0, FrameError::Case::emptyFrame, "The message frame is empty."},
        {"over the limit", 1001, FrameError::Case::frameTooLarge,
         "The message frame of 1001 bytes exceeds the limit of 1000 bytes."},
        {"largest length", 0xFFFFFFFF, FrameError::Case::frameTooLarge,
         "The message frame of 4294967295 bytes exceeds the limit of 1000 bytes."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameReader reader(1000);
        // The length 1001 is written as E9 03 00 00, since 3 * 256 + 233 = 1001. The largest
        // length, FF FF FF FF, would wrap to 3 if the four header bytes were added to it in 32
        // bits.
        const Bytes header = le(c.length, 4);
        try {
            // The refusal has to come from feed() itself. Waiting for the body first would mean
            // keeping up to 4 GiB on the word of the peer.
            reader.feed(header, [](Bytes&&) { FAIL() << "no body expected"; });
            FAIL() << "not refused";
        } catch (const FrameError& error) {
            EXPECT_EQ(error.kind(), c.expected);
            EXPECT_EQ(error.description(), c.description);
        }
    }
    // A body of exactly the limit is a frame.
    const Bytes goodbye = encodeGoodbye("abc");
    // The limit counts the body alone, so the header's bytes are taken off the frame's size to
    // make the body exactly as long as allowed.
    EXPECT_EQ(readAll(goodbye, goodbye.size(), goodbye.size() - frameHeaderBytes).size(), 1u);
}

TEST(Frame, StreamEndingInsideAFrameIsTruncated) {
    const Bytes frame = encodeGoodbye("a goodbye of some length");
    // The cuts lie inside the header, right after it, and one byte before the end of the body.
    for (std::size_t cut : {std::size_t{2}, std::size_t{4}, frame.size() - 1}) {
        SCOPED_TRACE(cut);
        FrameReader reader(1 << 20);
        // An incomplete frame is not an error yet, so feed() must neither throw nor hand out a
        // body; the refusal belongs to finish().
        reader.feed(std::span<const std::uint8_t>(frame.data(), cut), [](Bytes&&) { FAIL(); });
        try {
            reader.finish();
            FAIL() << "not refused";
        } catch (const FrameError& error) {
            EXPECT_EQ(error.kind(), FrameError::Case::truncatedFrame);
            // With 2 bytes the frame's length is still unknown, so the text counts against the
            // header: "2 of 4". From 4 bytes on the length has been read and the whole frame is
            // the measure.
            EXPECT_EQ(error.description(), "The connection ended inside a message frame (" + std::to_string(cut) +
                                               " of " + std::to_string(cut < 4 ? 4 : frame.size()) + " bytes).");
        }
    }
}

TEST(Frame, MalformedBodiesAreRefusedWithTheirReason) {
    const Bytes message = {static_cast<std::uint8_t>(FrameKind::message)};
    // Target 0 and reply id 1, eight bytes each, follow the kind byte of a message.
    const Bytes ids = join({le(0, 8), le(1, 8)});
    // A selector is a two-byte length and its characters, so "a:" becomes {2, 0, 'a', ':'}.
    const auto selector = [](std::string_view name) { return join({le(name.size(), 2), text(name)}); };
    struct Case {
        const char* name;
        Bytes body;
        FrameError::Case expected;
        std::string description;
    };
    // Each body is correct up to its one fault, so that no earlier check can refuse it for another
    // reason. After the selector comes a one-byte count, then the values by tag: 1 is data with a
    // four-byte length, 2 an object with an eight-byte id, 3 an error with its domain, code and
    // description. The count 17 has no values behind it and is still refused for the count, which
    // is therefore checked first. In the selector that is not UTF-8, 0xC3 opens a two-byte
    // character that 0x28 cannot complete.
    const std::vector<Case> cases = {
        {"unknown kind", {0x7F, 1, 2}, FrameError::Case::unknownKind, "The message frame has the unknown kind 127."},
        {"kind 0", {0}, FrameError::Case::unknownKind, "The message frame has the unknown kind 0."},
        {"message without ids", join({message, le(0, 4)}), FrameError::Case::invalidData,
         "The message frame is malformed: the target runs past the end of the frame."},
        {"empty selector", join({message, ids, le(0, 2), le(0, 1)}), FrameError::Case::invalidData,
         "The message frame is malformed: a selector of 0 bytes."},
        {"selector past the end", join({message, ids, le(50, 2), text("abc")}), FrameError::Case::invalidData,
         "The message frame is malformed: the selector runs past the end of the frame."},
        {"selector not UTF-8", join({message, ids, le(3, 2), Bytes{'a', 0xC3, 0x28}, le(0, 1)}),
         FrameError::Case::invalidData, "The message frame is malformed: the selector is not valid UTF-8."},
        {"too many values", join({message, ids, selector("a:"), le(17, 1)}), FrameError::Case::invalidData,
         "The message frame is malformed: 17 values, more than 16."},
        {"unknown value tag", join({message, ids, selector("a:"), le(1, 1), le(9, 1)}), FrameError::Case::invalidData,
         "The message frame is malformed: a value with the unknown tag 9."},
        {"data past the end", join({message, ids, selector("a:"), le(1, 1), le(1, 1), le(100, 4), text("short")}),
         FrameError::Case::invalidData, "The message frame is malformed: a data value runs past the end of the frame."},
        {"object 0", join({message, ids, selector("a:"), le(1, 1), le(2, 1), le(0, 8)}), FrameError::Case::invalidData,
         "The message frame is malformed: an object argument with id 0."},
        {"error without domain", join({message, ids, selector("a:"), le(1, 1), le(3, 1), le(0, 2)}),
         FrameError::Case::invalidData, "The message frame is malformed: an error domain of 0 bytes."},
        {"description not UTF-8",
         join({message, ids, selector("a:"), le(1, 1), le(3, 1), le(1, 2), text("d"), le(1, 8), le(1, 4), Bytes{0xFF}}),
         FrameError::Case::invalidData, "The message frame is malformed: the error description is not valid UTF-8."},
        {"trailing bytes", join({message, ids, selector("a:"), le(0, 1), Bytes{0, 0}}), FrameError::Case::invalidData,
         "The message frame is malformed: 2 unexpected bytes after the frame's contents."},
        {"reply for call 0", join({Bytes{2}, le(0, 8), le(0, 1)}), FrameError::Case::invalidData,
         "The message frame is malformed: a reply for call 0."},
        {"release of the root", join({Bytes{4}, le(0, 8)}), FrameError::Case::invalidData,
         "The message frame is malformed: a release of the root object."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The bodies go straight to the parser without a length header, since FrameReader
            // would have removed it.
            parseFrameBody(c.body);
            FAIL() << "not refused";
        } catch (const FrameError& error) {
            EXPECT_EQ(error.kind(), c.expected);
            EXPECT_EQ(error.description(), c.description);
        }
    }
}

}  // namespace
