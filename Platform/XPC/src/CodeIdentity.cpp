// Reading the identity note of an executable, and the requirement texts the stand-in understands.
#include "CodeIdentity.hpp"

#include <elf.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform::xpc::detail {
namespace {

// Caps the program header table before it is allocated: at 56 bytes per entry, 256 entries are
// 14336 bytes.
constexpr std::size_t maximumProgramHeaders = 256;
// Holds for one note segment and also for the sum of all note segments in a file, so many small
// segments cannot add up to more.
constexpr std::uint64_t maximumNoteBytes = 1024 * 1024;

// Accepts 1 to 255 bytes of printable ASCII, 0x20 to 0x7E, without the double quote. The casts
// matter where char is signed: a byte such as 0xC3 would otherwise compare as negative. Both the
// strings of a note and the quoted strings of a requirement pass through here, so the two sides
// follow one rule.
bool validIdentityText(std::string_view text) {
    if (text.empty() || text.size() > maximumIdentityBytes) {
        return false;
    }
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == '"' || static_cast<unsigned char>(c) >= 0x7F) {
            return false;
        }
    }
    return true;
}

// The notes of one PT_NOTE segment. Offsets are aligned from each note's start to the segment's
// alignment (4, or 8 for notes such as the GNU property note), as the linker lays them out.
std::variant<std::optional<CodeIdentity>, std::string> scanNotes(std::span<const std::uint8_t> notes,
                                                                  std::uint64_t alignment) {
    // Rounds up to a multiple of the alignment. For the identity note, the 12-byte header plus a
    // 13-byte name gives 25, so the descriptor starts at 28 with alignment 4 and at 32 with
    // alignment 8.
    const auto alignUp = [alignment](std::uint64_t value) { return (value + alignment - 1) / alignment * alignment; };
    std::optional<CodeIdentity> found;
    std::uint64_t offset = 0;
    // The subtraction cannot wrap because offset never passes notes.size(). Fewer than 12 bytes
    // left over end the scan without an error.
    while (notes.size() - offset >= sizeof(Elf64_Nhdr)) {
        Elf64_Nhdr header;
        std::memcpy(&header, notes.data() + offset, sizeof header);
        const std::uint64_t remaining = notes.size() - offset;
        const std::uint64_t descOffset = alignUp(sizeof header + std::uint64_t{header.n_namesz});
        const std::uint64_t next = alignUp(descOffset + header.n_descsz);
        // This one check covers the name too, since descOffset lies at or after the name's end.
        // The sizes in the note are 32-bit and the sums 64-bit, so huge values cannot wrap around
        // and slip through.
        if (descOffset + header.n_descsz > remaining) {
            return std::string("a note runs past the end of its segment");
        }
        const auto* name = reinterpret_cast<const char*>(notes.data() + offset + sizeof header);
        const auto* desc = reinterpret_cast<const char*>(notes.data() + offset + descOffset);
        // Advances before the note is judged, so the `continue` below cannot loop forever. The
        // last note may lack its trailing padding, which would put `next` past the end; the clamp
        // then stops at the segment's size. The name and descriptor pointers must be taken before
        // this line.
        offset = std::min<std::uint64_t>(offset + next, notes.size());
        const std::string_view owner(name, header.n_namesz);
        // The name size stored in a note counts the terminating NUL, hence 13 for the 12-character
        // owner. Notes of other owners or types are skipped, not refused.
        if (header.n_type != codeIdentityNoteType || owner.size() != codeIdentityNoteOwner.size() + 1 ||
            owner.substr(0, codeIdentityNoteOwner.size()) != codeIdentityNoteOwner || owner.back() != '\0') {
            continue;
        }
        if (found) {
            return std::string("more than one code identity");
        }
        // identifier NUL team NUL, nothing after.
        const std::string_view descriptor(desc, header.n_descsz);
        const std::size_t first = descriptor.find('\0');
        // For "app" NUL "T1" NUL, 7 bytes, first is 3 and second is 6, so second + 1 equals the
        // size and the team is the 2 bytes from offset 4. A missing NUL or bytes after the second
        // one are refused.
        const std::size_t second = first == std::string_view::npos ? first : descriptor.find('\0', first + 1);
        if (second == std::string_view::npos || second + 1 != descriptor.size()) {
            return std::string("a malformed code identity");
        }
        CodeIdentity identity{std::string(descriptor.substr(0, first)),
                              std::string(descriptor.substr(first + 1, second - first - 1))};
        if (!validIdentityText(identity.identifier) || !validIdentityText(identity.teamIdentifier)) {
            return std::string("a malformed code identity");
        }
        found = std::move(identity);
    }
    // Empty when the segment holds no identity note, which is no error here: another segment may
    // carry it.
    return found;
}

}  // namespace

// Yields the identity or the reason for refusing the file. Every length taken from the file is
// checked before it sizes a buffer, and a failed read ends the attempt.
std::variant<CodeIdentity, std::string> readCodeIdentity(const ReadAt& read) {
    Elf64_Ehdr header;
    std::span<std::uint8_t> headerBytes(reinterpret_cast<std::uint8_t*>(&header), sizeof header);
    if (!read(0, headerBytes) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
        return std::string("not an ELF executable");
    }
    // The headers are copied into 64-bit structs without byte swapping, so any other class or byte
    // order would give meaningless offsets and sizes.
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
        return std::string("not a 64-bit little-endian ELF executable");
    }
    // The table is read in one go as an array of Elf64_Phdr, which works only if the file's entry
    // size equals the struct's.
    if (header.e_phnum == 0 || header.e_phnum > maximumProgramHeaders || header.e_phentsize != sizeof(Elf64_Phdr)) {
        return std::string("unusable program headers");
    }
    std::vector<Elf64_Phdr> programs(header.e_phnum);
    std::span<std::uint8_t> programBytes(reinterpret_cast<std::uint8_t*>(programs.data()),
                                         programs.size() * sizeof(Elf64_Phdr));
    if (!read(header.e_phoff, programBytes)) {
        return std::string("unusable program headers");
    }
    std::optional<CodeIdentity> found;
    std::uint64_t noteBytes = 0;
    for (const auto& program : programs) {
        if (program.p_type != PT_NOTE || program.p_filesz == 0) {
            continue;
        }
        noteBytes += program.p_filesz;
        // The single-segment test also protects the sum: a size near 2^64 could wrap noteBytes
        // back to a small number, but fails the first comparison.
        if (program.p_filesz > maximumNoteBytes || noteBytes > maximumNoteBytes) {
            return std::string("notes larger than 1 MiB");
        }
        std::vector<std::uint8_t> notes(static_cast<std::size_t>(program.p_filesz));
        if (!read(program.p_offset, notes)) {
            return std::string("a note segment runs past the end of the file");
        }
        // Any alignment other than 8 counts as 4, including 0, which would otherwise be a division
        // by zero in scanNotes.
        auto result = scanNotes(notes, program.p_align == 8 ? 8 : 4);
        if (auto* problem = std::get_if<std::string>(&result)) {
            return std::move(*problem);
        }
        if (auto& identity = std::get<std::optional<CodeIdentity>>(result)) {
            // scanNotes refuses duplicates within one segment; this refuses them across segments,
            // even when both identities are equal.
            if (found) {
                return std::string("more than one code identity");
            }
            found = std::move(identity);
        }
    }
    if (!found) {
        return std::string("no code identity");
    }
    return std::move(*found);
}

std::variant<CodeIdentity, std::string> readCodeIdentity(int fileDescriptor) {
    return readCodeIdentity([fileDescriptor](std::uint64_t offset, std::span<std::uint8_t> into) {
        std::size_t done = 0;
        while (done < into.size()) {
            // pread may return fewer bytes than asked, so the loop continues from `done`. An
            // interrupted call is repeated; end of file (0) or another error fails the whole read.
            const ssize_t got = ::pread(fileDescriptor, into.data() + done, into.size() - done,
                                        static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(got);
        }
        return true;
    });
}

std::variant<CodeIdentity, std::string> readCodeIdentity(std::span<const std::uint8_t> image) {
    return readCodeIdentity([image](std::uint64_t offset, std::span<std::uint8_t> into) {
        // Written as a subtraction because offset + size could wrap. With a 100-byte image, 20
        // bytes at offset 90 fail, since only 10 remain.
        if (offset > image.size() || into.size() > image.size() - offset) {
            return false;
        }
        std::memcpy(into.data(), image.data() + offset, into.size());
        return true;
    });
}

namespace {

// `quoted` keeps a quoted "and" from being taken for the keyword.
struct Token {
    std::string text;
    bool quoted;
};

// Words end at blanks or at a quote, not at "=", so an equals sign needs a blank before it to
// become its own token. There are no escapes within quotes.
bool tokenize(std::string_view text, std::vector<Token>& tokens, std::string& problem) {
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            ++i;
        } else if (c == '"') {
            const std::size_t end = text.find('"', i + 1);
            if (end == std::string_view::npos) {
                problem = "an unterminated quotation";
                return false;
            }
            tokens.push_back({std::string(text.substr(i + 1, end - i - 1)), true});
            i = end + 1;
        } else {
            std::size_t end = i;
            while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n' && text[end] != '"') {
                ++end;
            }
            tokens.push_back({std::string(text.substr(i, end - i)), false});
            i = end;
        }
    }
    return true;
}

}  // namespace

std::optional<CodeRequirement> CodeRequirement::parse(std::string_view text, std::string* problem) {
    std::string reason;
    std::vector<Token> tokens;
    CodeRequirement requirement;
    requirement.text_ = std::string(text);
    bool anchor = false;
    const auto fail = [&](std::string why) -> std::optional<CodeRequirement> {
        if (problem != nullptr) {
            *problem = std::move(why);
        }
        return std::nullopt;
    };
    if (!tokenize(text, tokens, reason)) {
        return fail(reason);
    }
    if (tokens.empty()) {
        return fail("an empty requirement");
    }
    std::size_t i = 0;
    // Moves past the token only on a match, so a failed try leaves the position for the next
    // alternative.
    const auto word = [&](std::string_view expected) {
        if (i < tokens.size() && !tokens[i].quoted && tokens[i].text == expected) {
            ++i;
            return true;
        }
        return false;
    };
    // An empty or otherwise invalid quoted text does not match, which makes the surrounding clause
    // fail.
    const auto quoted = [&](std::optional<std::string>& into) {
        if (i < tokens.size() && tokens[i].quoted && validIdentityText(tokens[i].text)) {
            into = tokens[i++].text;
            return true;
        }
        return false;
    };
    while (true) {
        const std::size_t clause = i;
        if (word("anchor")) {
            if (anchor || !word("apple") || !word("generic")) {
                return fail("an unsupported anchor clause");
            }
            anchor = true;
        } else if (word("identifier")) {
            // The equals sign is optional here, so the result is ignored; the certificate clause
            // insists on it.
            word("=");
            if (requirement.identifier_ || !quoted(requirement.identifier_)) {
                return fail("an unsupported identifier clause");
            }
        } else if (word("certificate")) {
            if (requirement.teamIdentifier_ || !word("leaf[subject.OU]") || !word("=") ||
                !quoted(requirement.teamIdentifier_)) {
                return fail("an unsupported certificate clause");
            }
        } else {
            return fail("an unsupported clause at \"" + (clause < tokens.size() ? tokens[clause].text : "") + "\"");
        }
        if (i == tokens.size()) {
            break;
        }
        // Refuses a dangling "and" as well: "anchor apple generic and" has 4 tokens, and i reaches
        // 4 once the last is consumed.
        if (!word("and") || i == tokens.size()) {
            return fail("clauses must be joined by \"and\"");
        }
    }
    return requirement;
}

// A clause absent from the text places no condition, and present ones need an exact,
// case-sensitive match. The anchor clause is not stored, because having a CodeIdentity to pass in
// already means that a note was found.
bool CodeRequirement::isSatisfiedBy(const CodeIdentity& identity) const {
    return (!identifier_ || *identifier_ == identity.identifier) &&
           (!teamIdentifier_ || *teamIdentifier_ == identity.teamIdentifier);
}

}  // namespace platform::xpc::detail
