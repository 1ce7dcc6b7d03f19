// The stand-in for code signatures. A program "signed" with an identity carries an ELF note (owner
// "CodeIdentity", type 1) whose descriptor is its identifier and its team identifier, each ended by a
// NUL; the build writes it (platform_xpc_sign in cmake/XPCSigning.cmake). A requirement text in the
// platform's syntax names what a peer must carry; the stand-in reads the clauses
//   anchor apple generic            (the executable carries an identity note)
//   identifier "<identifier>"
//   certificate leaf[subject.OU] = "<team identifier>"
// joined by "and", and refuses any other text. The note is no cryptographic signature: it tells programs
// apart, it does not stop a program of the same user that is built to carry it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace platform::xpc::detail {

struct CodeIdentity {
    std::string identifier;
    std::string teamIdentifier;
    friend bool operator==(const CodeIdentity&, const CodeIdentity&) = default;
};

inline constexpr std::string_view codeIdentityNoteOwner = "CodeIdentity";
inline constexpr std::uint32_t codeIdentityNoteType = 1;
inline constexpr std::size_t maximumIdentityBytes = 255;

// Reads `size` bytes at `offset` into `into`; false when the file is shorter or the read fails.
using ReadAt = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> into)>;

// The identity of a 64-bit little-endian ELF file, or why there is none ("not an ELF executable", "no
// code identity", "more than one code identity", a malformed note). Bounded: it reads at most 256
// program headers and 1 MiB of notes.
std::variant<CodeIdentity, std::string> readCodeIdentity(const ReadAt& read);
std::variant<CodeIdentity, std::string> readCodeIdentity(int fileDescriptor);
std::variant<CodeIdentity, std::string> readCodeIdentity(std::span<const std::uint8_t> image);

class CodeRequirement {
public:
    // None for a text the stand-in cannot read, with the reason in `problem`.
    static std::optional<CodeRequirement> parse(std::string_view text, std::string* problem = nullptr);

    bool isSatisfiedBy(const CodeIdentity& identity) const;
    const std::string& text() const noexcept { return text_; }

private:
    std::string text_;
    std::optional<std::string> identifier_;
    std::optional<std::string> teamIdentifier_;
};

}  // namespace platform::xpc::detail
