// The streamer as its host process meets it, each case in a child process calling qmnp_stream with its
// standard streams on pipes: which answers write a line and which do not, the 5-second poll and the three
// notices, Base64 that decodes to the artwork, the two exits, and the library's dynamic interface. The
// scripted MediaRemote stand-in answers, and the platform clock runs in manual mode, stepped by the test.
#include "StreamChild.hpp"

#include <elf.h>

#include <set>

namespace brume::nowplaying::test {
namespace {

constexpr char infoChanged[] = "kMRMediaRemoteNowPlayingInfoDidChangeNotification";
constexpr char applicationChanged[] = "kMRMediaRemoteNowPlayingApplicationDidChangeNotification";
constexpr char playingChanged[] = "kMRMediaRemoteNowPlayingApplicationIsPlayingDidChangeNotification";

constexpr char null[] = R"({"artwork":null})";

struct Step {
    std::string command;
    // The lines the command has written once it is done; nothing else may be there.
    std::vector<std::string> writes = {};
};

struct StreamCase {
    const char* name;
    std::vector<Step> steps;
};

std::string post(const char* notice) { return std::string{"post "} + notice; }

const StreamCase streamCases[] = {
    {"TheFirstAnswerWithoutArtworkWritesNullAndASecondNothing",
     {{"answer none"}, {"advance 0", {null}}, {"advance 5000"}, {post(infoChanged)}}},
    {"NoInformationAtAllCountsAsNoArtwork",
     {{"advance 0", {null}}, {"answer none"}, {"advance 5000"}, {"answer data 01"}, {post(infoChanged), {R"({"artwork":"AQ=="})"}},
      {"answer null"}, {"advance 5000", {null}}}},
    {"AnArtworkThatIsNoDataObjectCountsAsNone",
     {{"answer data 0102"}, {"advance 0", {R"({"artwork":"AQI="})"}}, {"answer text"}, {post(infoChanged), {null}},
      {"advance 5000"}}},
    {"EqualBytesInAnotherDataObjectWriteNothing",
     {{"answer data fbffbf00"}, {"advance 0", {R"({"artwork":"+/+/AA=="})"}}, {"answer data fbffbf00"},
      {post(applicationChanged)}, {"advance 5000"}}},
    {"ArtworkThenNoneThenTheSameArtworkWriteThreeLines",
     {{"answer data 0102"}, {"advance 0", {R"({"artwork":"AQI="})"}}, {"answer none"}, {"advance 5000", {null}},
      {"answer data 0102"}, {"advance 5000", {R"({"artwork":"AQI="})"}}}},
    {"ThePollAsksAtOnceAndThenEveryFiveSeconds",
     {{"answer data 01"}, {"advance 0", {R"({"artwork":"AQ=="})"}}, {"answer data 02"}, {"advance 4999"},
      {"advance 1", {R"({"artwork":"Ag=="})"}}, {"answer data 03"}, {"advance 4999"}, {"advance 1", {R"({"artwork":"Aw=="})"}}}},
    {"EachOfTheThreeNoticesAsksAgainAndNoOtherNotice",
     {{"answer data 01"}, {"advance 0", {R"({"artwork":"AQ=="})"}}, {"answer data 02"}, {post(infoChanged), {R"({"artwork":"Ag=="})"}},
      {"answer data 03"}, {post(applicationChanged), {R"({"artwork":"Aw=="})"}},
      {"answer data 04"}, {post(playingChanged), {R"({"artwork":"BA=="})"}},
      {"answer data 05"}, {"post kMRMediaRemoteNowPlayingApplicationClientStateDidChange"}, {"advance 4999"}}},
    {"ClosingStandardInputEndsTheProcessWithNoInformationEverDelivered", {}},
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class StreamCases : public ::testing::TestWithParam<StreamCase> {};

// Each step's lines, nothing more, then status 0 when standard input closes.
TEST_P(StreamCases, WritesTheExpectedLines) {
    auto child = StreamChild::start({.library = NOW_PLAYING_SCRIPTED, .scripted = true, .control = true});
    ASSERT_TRUE(child) << "the stream host did not come up";
    for (const auto& step : GetParam().steps) {
        ASSERT_TRUE(child->command(step.command)) << step.command;
        for (const auto& expected : step.writes) {
            EXPECT_EQ(child->output().next(), expected) << "after " << step.command;
        }
        EXPECT_FALSE(child->output().pending()) << "more than expected after " << step.command;
    }
    EXPECT_EQ(child->finish(), 0);
    EXPECT_EQ(child->output().rest(), "");
    EXPECT_EQ(child->errorText(), "");
}

INSTANTIATE_TEST_SUITE_P(NowPlayingStream, StreamCases, ::testing::ValuesIn(streamCases),
                         [](const auto& c) { return std::string{c.param.name}; });

TEST(NowPlayingStream, LargeArtworkTravelsAsOneLineOfBase64ThatDecodesToItsBytes) {
    // Bytes whose Base64 holds every character of the alphabet, "/" and "+" included, over many lines' worth.
    Bytes bytes;
    for (int i = 0; i < 3000; ++i) {
        bytes.push_back(static_cast<std::uint8_t>((i * 37 + i / 256) & 0xFF));
    }
    bytes.insert(bytes.end(), {0xFF, 0xFF, 0xFF, 0xFB, 0xEF, 0xBE});
    std::string hex;
    for (const auto byte : bytes) {
        constexpr char digits[] = "0123456789abcdef";
        hex += {digits[byte >> 4], digits[byte & 0xF]};
    }
    auto child = StreamChild::start({.library = NOW_PLAYING_SCRIPTED, .scripted = true, .control = true});
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->command("answer data " + hex));
    ASSERT_TRUE(child->command("advance 0"));
    const auto line = child->output().next();
    ASSERT_TRUE(line);
    EXPECT_NE(line->find('/'), std::string::npos) << "a '/' is written as it is";
    EXPECT_EQ(line->find('\\'), std::string::npos);
    EXPECT_EQ(artworkOf(*line), bytes);
    EXPECT_EQ(child->finish(), 0);
}

TEST(NowPlayingStream, InRealTimeTheFirstRequestGoesOutAtOnce) {
    auto child = StreamChild::start({.library = NOW_PLAYING_SCRIPTED, .scripted = true});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->output().next(), null);
    EXPECT_EQ(child->finish(), 0);
}

TEST(NowPlayingStream, WithoutTheFrameworkOrOneOfItsOperationsTheProcessSaysSoAndExitsWithOne) {
    for (const char* library : {NOW_PLAYING_NO_FRAMEWORK, NOW_PLAYING_NO_GET_INFO, NOW_PLAYING_NO_REGISTER}) {
        auto child = StreamChild::start({.library = library});
        ASSERT_TRUE(child);
        // Standard input stays open: the process ends on its own.
        EXPECT_EQ(child->output().rest(), "") << library;
        EXPECT_EQ(child->errorText(), "MediaRemote unavailable\n") << library;
        EXPECT_EQ(child->finish(), 1) << library;
    }
}

// Defined symbols of a shared object's dynamic symbol table that another object can bind to.
std::set<std::string> exportedSymbols(const char* path) {
    const auto image = readFile(path);
    std::set<std::string> names;
    Elf64_Ehdr header{};
    if (image.size() < sizeof header) {
        ADD_FAILURE() << "not an ELF file";
        return names;
    }
    std::memcpy(&header, image.data(), sizeof header);
    const auto section = [&](std::size_t index) {
        Elf64_Shdr entry{};
        std::memcpy(&entry, image.data() + header.e_shoff + index * header.e_shentsize, sizeof entry);
        return entry;
    };
    for (std::size_t index = 0; index < header.e_shnum; ++index) {
        const auto symbols = section(index);
        if (symbols.sh_type != SHT_DYNSYM) {
            continue;
        }
        const auto strings = section(symbols.sh_link);
        for (std::size_t offset = 0; offset + sizeof(Elf64_Sym) <= symbols.sh_size; offset += sizeof(Elf64_Sym)) {
            Elf64_Sym symbol{};
            std::memcpy(&symbol, image.data() + symbols.sh_offset + offset, sizeof symbol);
            const auto binding = ELF64_ST_BIND(symbol.st_info);
            const auto visibility = ELF64_ST_VISIBILITY(symbol.st_other);
            if (symbol.st_shndx != SHN_UNDEF && symbol.st_name != 0 && (binding == STB_GLOBAL || binding == STB_WEAK) &&
                (visibility == STV_DEFAULT || visibility == STV_PROTECTED)) {
                names.emplace(image.data() + strings.sh_offset + symbol.st_name);
            }
        }
    }
    return names;
}

TEST(NowPlayingLibrary, ExportsOnlyTheEntryPoint) {
    EXPECT_EQ(exportedSymbols(NOW_PLAYING_LIBRARY), std::set<std::string>{"qmnp_stream"});
}

}  // namespace
}  // namespace brume::nowplaying::test
