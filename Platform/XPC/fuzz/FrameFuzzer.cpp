// The frame reader and body parser under arbitrary bytes, cut into arbitrary pieces: each body either
// parses into a frame that encodes back to the same bytes, or is refused with a reason; never a crash.
#include "Frame.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using namespace platform::xpc::detail;

std::vector<std::uint8_t> reencode(const Frame& frame) {
    switch (frame.kind) {
    case FrameKind::message:
        return encodeMessage(frame.target, frame.replyId, frame.selector, frame.values);
    case FrameKind::reply:
        return encodeReply(frame.replyId, frame.values);
    case FrameKind::replyFailure:
        return encodeReplyFailure(frame.replyId, *frame.failure);
    case FrameKind::release:
        return encodeRelease(frame.object);
    case FrameKind::goodbye:
        return encodeGoodbye(frame.text);
    }
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte chooses how the stream is cut.
    const std::size_t chunk = std::size_t{data[0]} + 1;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    FrameReader reader(4096);
    try {
        for (std::size_t offset = 0; offset < stream.size(); offset += chunk) {
            reader.feed(stream.subspan(offset, std::min(chunk, stream.size() - offset)), [](std::vector<std::uint8_t>&& body) {
                try {
                    const Frame frame = parseFrameBody(body);
                    const auto again = reencode(frame);
                    if (again.size() != body.size() + frameHeaderBytes ||
                        !std::equal(body.begin(), body.end(), again.begin() + frameHeaderBytes)) {
                        std::abort();
                    }
                } catch (const FrameError& error) {
                    if (error.description().empty()) {
                        std::abort();
                    }
                }
            });
        }
        reader.finish();
    } catch (const FrameError& error) {
        if (error.description().empty()) {
            std::abort();
        }
    }
    return 0;
}
