// The control queue's reading of a render context while the I/O thread renders: counters and peak words
// are read and the peak window advanced against live renders, and every peak a reading counts is one that
// a render of its window stored.
#include "RenderPathFixtures.hpp"

#include <Routing/RouteRenderContext.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace {

using brume::AudioDirection;
using brume::RouteRenderContext;

TEST(RouteRenderContextConcurrency, ReadingsAgainstLiveRendersSeeOnlyStoredPeaks) {
    auto chain = std::make_shared<renderpath::ScriptedChain>(2);
    chain->gain = 0.5F;
    RouteRenderContext context(chain, 2, 2, nullptr, AudioDirection::input, nullptr, nullptr, std::nullopt);
    constexpr int blocks = 20000;
    std::atomic<bool> done{false};

    std::thread io([&] {
        renderpath::DeviceBuffers device(2);
        for (int block = 0; block < blocks; ++block) {
            // Peaks of 1/1024 to 1: exactly representable, and halved exactly by the chain.
            device.plane(block % 2)[block % 64] = static_cast<float>(block % 1024 + 1) / 1024.0F;
            EXPECT_EQ(context.render(device.list(), 64), 0);
            device.plane(block % 2)[block % 64] = 0.0F;
        }
        done = true;
    });

    std::size_t counted = 0;
    std::uint64_t lastRendered = 0;
    while (!done) {
        const std::uint64_t window = context.peakWindow().load();
        const auto raw = RouteRenderContext::peakInWindow(context.rawPeak().load(), window);
        const auto post = RouteRenderContext::peakInWindow(context.postPeak().load(), window);
        context.peakWindow().advance(1);
        for (const auto& peak : {raw, post}) {
            if (peak) {
                ++counted;
                EXPECT_GE(*peak, 0.0F);
                EXPECT_LE(*peak, 1.0F);
                EXPECT_EQ(std::fmod(*peak * 2048.0F, 1.0F), 0.0F) << *peak;
            }
        }
        const std::uint64_t rendered = context.renderedCounter().load();
        EXPECT_GE(rendered, lastRendered);
        lastRendered = rendered;
    }
    io.join();
    EXPECT_EQ(context.renderedCounter().load(), std::uint64_t{blocks} * 64);
    EXPECT_EQ(context.renderErrorCounter().load(), 0U);
    EXPECT_GT(counted, 0U);
}

}  // namespace
