// Code identities and requirements: the note the build writes reads back from the helper executables,
// malformed images give a reason and no identity, and the requirement texts the stand-in reads or refuses.
#include "CodeIdentity.hpp"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

using namespace platform::xpc::detail;
using Bytes = std::vector<std::uint8_t>;

// Exercises the code identity reader and the requirement parser. Helper executables named by build
// macros show that the note written by the build can be read back from a real file; images
// assembled in memory, one small ELF header and note segment at a time, cover the malformed cases.
// Requirement texts are parsed and then tried on three identities that differ in one field. The
// two larger tests are tables, so a new case is usually one more row.
std::variant<CodeIdentity, std::string> identityOfFile(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    auto result = readCodeIdentity(fd);
    ::close(fd);
    return result;
}

// Builds one ELF note: header, owner with its terminator, padding, descriptor, padding. For the
// owner "CodeIdentity" and the 27-byte identity at alignment 4, the 12-byte header and 13 owner
// bytes make 25, padded to 28; the descriptor ends at 55, padded to 56. The sizes in the header
// leave the padding out.
Bytes note(std::string_view owner, std::uint32_t type, std::string_view descriptor, std::size_t alignment) {
    Elf64_Nhdr header{static_cast<Elf64_Word>(owner.size() + 1), static_cast<Elf64_Word>(descriptor.size()), type};
    Bytes out(sizeof header);
    std::memcpy(out.data(), &header, sizeof header);
    out.insert(out.end(), owner.begin(), owner.end());
    out.push_back(0);
    while (out.size() % alignment != 0) {
        out.push_back(0);
    }
    out.insert(out.end(), descriptor.begin(), descriptor.end());
    while (out.size() % alignment != 0) {
        out.push_back(0);
    }
    return out;
}

// A minimal 64-bit image: the ELF header, one program header and the notes behind it.
Bytes image(const Bytes& notes, std::uint64_t alignment, std::uint64_t claimedSize = 0) {
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    // The program header follows the ELF header directly, and the notes start right behind both;
    // the two offsets must match the order in which the pieces are copied below.
    header.e_phoff = sizeof header;
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = 1;
    Elf64_Phdr program{};
    program.p_type = PT_NOTE;
    program.p_offset = sizeof header + sizeof program;
    // Zero means the true size. Another value lets a test announce more bytes than the image
    // contains.
    program.p_filesz = claimedSize != 0 ? claimedSize : notes.size();
    program.p_align = alignment;
    Bytes out(sizeof header + sizeof program);
    std::memcpy(out.data(), &header, sizeof header);
    std::memcpy(out.data() + sizeof header, &program, sizeof program);
    out.insert(out.end(), notes.begin(), notes.end());
    return out;
}

// Joined notes stay aligned because note() pads its result to a multiple of the alignment,
// provided both were built with the same one.
Bytes join(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The length is given because the text contains zero bytes, and without it the view would end at
// the first. It counts 15 + 1 + 10 + 1 = 27, both terminators included.
const std::string_view identity = std::string_view("com.example.app\0TEAM012345\0", 27);

// The second helper has the same identifier but another team, so the team must really come from
// the file. std::get throws if the reader gave the other alternative, which fails the test.
TEST(CodeIdentity, TheBuildsNoteReadsBackFromTheExecutable) {
    EXPECT_EQ(std::get<CodeIdentity>(identityOfFile(XPC_PEER_SIGNED)),
              (CodeIdentity{XPC_TEST_IDENTIFIER, XPC_TEST_TEAM}));
    EXPECT_EQ(std::get<CodeIdentity>(identityOfFile(XPC_PEER_OTHER_TEAM)),
              (CodeIdentity{XPC_TEST_IDENTIFIER, "OTHERTEAM1"}));
    EXPECT_EQ(std::get<std::string>(identityOfFile(XPC_PEER_UNSIGNED)), "no code identity");
}

TEST(CodeIdentity, ImagesGiveTheirIdentityOrWhyNot) {
    const Bytes ours = note("CodeIdentity", 1, identity, 4);
    // At alignment 8 this note is 12 + 4 + 16 = 32 bytes, so the identity note behind it also
    // starts on a multiple of 8.
    const Bytes gnu = note("GNU", 5, std::string(16, '\x01'), 8);
    struct Case {
        const char* name;
        Bytes image;
        // No value means that the image must yield the expected identity; otherwise this is the
        // exact text of the refusal.
        std::optional<std::string> problem;
    };
    Bytes notElf = image(ours, 4);
    // Spoils the second byte of the ELF magic and leaves the rest of the image intact, so nothing
    // else can cause the refusal.
    notElf[1] = 'X';
    Bytes thirtyTwo = image(ours, 4);
    thirtyTwo[EI_CLASS] = ELFCLASS32;
    // The malformed rows each break one rule. A descriptor is two terminated strings with nothing
    // behind them and a non-empty identifier. Cutting 8 bytes from the 56-byte note leaves 48,
    // while its descriptor runs from 28 to 55. The oversized segment claims 156 bytes where 56
    // exist.
    const std::vector<Case> cases = {
        {"our note alone", image(ours, 4), std::nullopt},
        {"behind another note", image(join(note("GNU", 3, "abcd", 4), ours), 4), std::nullopt},
        {"in an 8-aligned segment", image(join(gnu, note("CodeIdentity", 1, identity, 8)), 8), std::nullopt},
        {"other notes only", image(note("GNU", 3, "abcd", 4), 4), "no code identity"},
        {"same owner, other type", image(note("CodeIdentity", 2, identity, 4), 4), "no code identity"},
        {"two identities", image(join(ours, ours), 4), "more than one code identity"},
        {"identifier without team", image(note("CodeIdentity", 1, std::string_view("com.example.app\0", 16), 4), 4),
         "a malformed code identity"},
        {"text after the team", image(note("CodeIdentity", 1, std::string_view("a\0b\0c", 5), 4), 4),
         "a malformed code identity"},
        {"empty identifier", image(note("CodeIdentity", 1, std::string_view("\0TEAM\0", 6), 4), 4),
         "a malformed code identity"},
        {"note past its segment", image(Bytes(ours.begin(), ours.end() - 8), 4), "a note runs past the end of its segment"},
        {"segment past the file", image(ours, 4, ours.size() + 100), "a note segment runs past the end of the file"},
        {"not ELF", notElf, "not an ELF executable"},
        {"32-bit", thirtyTwo, "not a 64-bit little-endian ELF executable"},
        {"empty file", Bytes{}, "not an ELF executable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = readCodeIdentity(std::span<const std::uint8_t>(c.image));
        if (c.problem) {
            // ASSERT guards the std::get behind it and leaves the whole test, so rows after a
            // failing one are not run.
            ASSERT_TRUE(std::holds_alternative<std::string>(result));
            EXPECT_EQ(std::get<std::string>(result), *c.problem);
        } else {
            ASSERT_TRUE(std::holds_alternative<CodeIdentity>(result)) << std::get<std::string>(result);
            EXPECT_EQ(std::get<CodeIdentity>(result), (CodeIdentity{"com.example.app", "TEAM012345"}));
        }
    }
}

TEST(CodeRequirement, ReadsThePlatformsClausesAndRefusesTheRest) {
    // The other two identities each differ from this one in a single field, so the results show
    // which clauses a requirement really enforces.
    const CodeIdentity app{"com.example.app", "TEAM012345"};
    const CodeIdentity otherApp{"com.example.other", "TEAM012345"};
    const CodeIdentity otherTeam{"com.example.app", "TEAM999999"};
    struct Case {
        const char* text;
        bool readable;
        // The expected answers for the three identities; they are not looked at when the text is
        // unreadable.
        bool app, otherApp, otherTeam;
    };
    // The readable rows show that clauses may come in either order, that the equals sign after
    // identifier is optional, and that a clause left out restricts nothing: the anchor alone
    // admits all three identities. The rest must be refused whole, among them a repeated
    // identifier, "or", a dangling "and", and missing or empty quotes.
    const Case cases[] = {
        {R"(anchor apple generic and identifier "com.example.app" and certificate leaf[subject.OU] = "TEAM012345")",
         true, true, false, false},
        {R"(certificate leaf[subject.OU] = "TEAM012345" and identifier = "com.example.app")", true, true, false, false},
        {R"(identifier "com.example.app")", true, true, false, true},
        {R"(anchor apple generic)", true, true, true, true},
        {"", false, false, false, false},
        {"anchor trusted", false, false, false, false},
        {R"(identifier com.example.app)", false, false, false, false},
        {R"(identifier "com.example.app)", false, false, false, false},
        {R"(identifier "a" and identifier "b")", false, false, false, false},
        {R"(identifier "a" or identifier "b")", false, false, false, false},
        {R"(identifier "a" and)", false, false, false, false},
        {R"(certificate leaf[subject.CN] = "x")", false, false, false, false},
        {R"(identifier "")", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string problem;
        const auto requirement = CodeRequirement::parse(c.text, &problem);
        ASSERT_EQ(requirement.has_value(), c.readable) << problem;
        if (requirement) {
            EXPECT_EQ(requirement->isSatisfiedBy(app), c.app);
            EXPECT_EQ(requirement->isSatisfiedBy(otherApp), c.otherApp);
            EXPECT_EQ(requirement->isSatisfiedBy(otherTeam), c.otherTeam);
        } else {
            // A refused text must come with an explanation, because Listener passes it on in the
            // error it throws.
            EXPECT_FALSE(problem.empty());
        }
    }
}

}  // namespace
