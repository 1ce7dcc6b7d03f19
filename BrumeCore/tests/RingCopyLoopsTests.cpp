// Every variant of the ring's copy loops against a plain reference: all the group shapes (fours, pairs,
// singles, absent planes among them), the tails of four- and eight-frame steps, chunk boundaries, and
// offsets into the planes of every alignment. Variants the processor lacks are skipped.
#include "../src/RingCopyLoops.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brume::ringcopy {
namespace {

constexpr std::size_t planeLength = 1024;
constexpr float untouched = -7.0F;

float sample(std::size_t frame, std::size_t channel) { return static_cast<float>(frame * 64 + channel + 1); }

// Presence patterns by channel: all present, every third absent, the first two absent, only the last.
bool present(int pattern, std::size_t channel, std::size_t channels) {
    switch (pattern) {
        case 0: return true;
        case 1: return channel % 3 != 1;
        case 2: return channel >= 2;
        default: return channel == channels - 1;
    }
}

template <typename Kernels>
void checkVariant() {
    // Where the block begins in each plane: four offsets a sample apart reach every alignment of the first
    // vector store.
    for (const std::size_t start : {300u, 301u, 302u, 303u}) {
        for (const std::size_t channels : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 12u, 16u, 32u}) {
            for (const std::size_t frames : {1u, 3u, 7u, 8u, 13u, 64u, 67u, 200u}) {
                for (int pattern = 0; pattern < 4; ++pattern) {
                    SCOPED_TRACE(testing::Message() << channels << " channels, " << frames << " frames, pattern "
                                                    << pattern << ", from " << start);
                    std::vector<std::vector<float>> storage(channels, std::vector<float>(planeLength, untouched));
                    std::vector<float*> planes(channels);
                    std::vector<const float*> sources(channels);
                    for (std::size_t c = 0; c < channels; ++c) {
                        planes[c] = present(pattern, c, channels) ? storage[c].data() : nullptr;
                        sources[c] = planes[c];
                    }
                    const GroupPlan plan = planGroups(planes.data(), channels, Kernels::wide);

                    // Into the planes; a trailing frame of the buffer is never read.
                    std::vector<float> interleaved((frames + 1) * channels);
                    for (std::size_t i = 0; i < frames; ++i) {
                        for (std::size_t c = 0; c < channels; ++c) {
                            interleaved[i * channels + c] = sample(i, c);
                        }
                    }
                    deinterleave<Kernels>(plan, planes.data(), start, interleaved.data(), channels, frames);
                    for (std::size_t c = 0; c < channels; ++c) {
                        if (planes[c] == nullptr) {
                            continue;
                        }
                        for (std::size_t i = 0; i < planeLength; ++i) {
                            const bool inBlock = i >= start && i < start + frames;
                            ASSERT_EQ(storage[c][i], inBlock ? sample(i - start, c) : untouched)
                                << "plane " << c << " index " << i;
                        }
                    }

                    // And back out; absent channels read as silence and nothing past the block is written.
                    std::vector<float> back((frames + 1) * channels, untouched);
                    interleave<Kernels>(plan, back.data(), sources.data(), start, channels, frames);
                    for (std::size_t i = 0; i <= frames; ++i) {
                        for (std::size_t c = 0; c < channels; ++c) {
                            const float expected = i == frames ? untouched : planes[c] == nullptr ? 0.0F : sample(i, c);
                            ASSERT_EQ(back[i * channels + c], expected) << "frame " << i << " channel " << c;
                        }
                    }
                }
            }
        }
    }
}

TEST(RingCopyLoops, PortableMatchesTheReference) { checkVariant<Portable>(); }

TEST(RingCopyLoops, Sse2MatchesTheReference) {
#if defined(__SSE2__)
    checkVariant<Sse2>();
#else
    GTEST_SKIP() << "no SSE2";
#endif
}

TEST(RingCopyLoops, Avx2MatchesTheReference) {
#if defined(BRUME_RING_AVX2)
    if (!hasAvx2()) {
        GTEST_SKIP() << "this processor has no AVX2";
    }
    checkVariant<Avx2>();
#else
    GTEST_SKIP() << "no AVX2 variant on this target";
#endif
}

TEST(RingCopyLoops, GroupsAreFoursThenPairsThenSinglesOfOnePresence) {
    const auto shape = [](const std::vector<bool>& presence, bool wide) {
        std::vector<float> plane(1);
        std::vector<float*> planes;
        for (const bool here : presence) {
            planes.push_back(here ? plane.data() : nullptr);
        }
        const auto plan = planGroups(planes.data(), planes.size(), wide);
        std::string text;
        for (std::size_t g = 0; g < plan.count; ++g) {
            text += std::to_string(plan.groups[g].width) + (plan.groups[g].present ? "p " : "a ");
        }
        return text;
    };
    EXPECT_EQ(shape(std::vector<bool>(7, true), true), "4p 2p 1p ");
    EXPECT_EQ(shape({true, true, false, false, false, false, true, true, true}, true), "2p 4a 2p 1p ");
    EXPECT_EQ(shape({true, false, true, true, true, true}, true), "1p 1a 4p ");
    EXPECT_EQ(shape(std::vector<bool>(3, true), false), "1p 1p 1p ");
}

}  // namespace
}  // namespace brume::ringcopy
