// String objects: UTF-8 text checked once at creation.
#include <CoreFoundation/String.hpp>

#include "Object.hpp"

#include <new>
#include <utf8proc.h>

namespace platform::cf {

// Creates immutable UTF-8 string objects and reads their text back. Input is walked codepoint by
// codepoint before anything is allocated, so an object made here holds well-formed text and the
// accessors need no further check. Null is the failure result, and the accessors read it as an
// empty string.
struct StringObject final : detail::Object {
    explicit StringObject(std::string_view value) : Object{detail::Kind::string, false}, text{value} {}
    bool sameValue(const Object& other) const noexcept override {
        // The cast is unchecked, so the caller must already know that other is a string.
        return text == static_cast<const StringObject&>(other).text;
    }
    const std::string text;
};

namespace {

bool isWellFormedUTF8(std::string_view text) noexcept {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto remaining = static_cast<utf8proc_ssize_t>(text.size());
    while (remaining > 0) {
        utf8proc_int32_t codepoint = 0;
        const auto used = utf8proc_iterate(bytes, remaining, &codepoint);
        // Stopping on zero as well as on negative error codes matters: with zero, remaining would
        // not shrink and the loop would not end.
        if (used <= 0) {
            return false;
        }
        bytes += used;
        remaining -= used;
    }
    return true;
}

}  // namespace

TypeID stringGetTypeID() noexcept { return static_cast<TypeID>(detail::Kind::string); }

StringRef stringCreateWithUTF8(std::string_view text) {
    if (!isWellFormedUTF8(text)) {
        return nullptr;
    }
    return new (std::nothrow) StringObject{text};
}

std::string stringGetUTF8(StringRef string) { return string == nullptr ? std::string{} : string->text; }

Index stringGetByteLength(StringRef string) noexcept {
    return string == nullptr ? 0 : static_cast<Index>(string->text.size());
}

}  // namespace platform::cf
