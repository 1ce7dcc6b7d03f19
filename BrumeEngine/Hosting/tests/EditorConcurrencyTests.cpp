// The editor host called from many threads at once, with version-3 views arriving on the platform's own
// thread: every window and application call still happens on the main thread, and a last closeAll leaves
// no editor and an accessory application.
#include "EditorTestSupport.hpp"

#include <thread>

namespace {

using namespace editortest;

class EditorConcurrency : public EditorTest {};

TEST_F(EditorConcurrency, OpensAndClosesFromManyThreadsTouchTheWindowsOnlyOnTheMainThread) {
    auto version3 = at::test::passThroughRecord({editorCodes(fourCC("v3  ")), {}});
    version3.viewController = at::ViewControllerRequest::immediate();
    const auto late = at::test::registerComponent(std::move(version3));
    const auto plain = at::test::registerComponent(at::test::passThroughRecord({editorCodes(fourCC("gen ")), {}}));
    std::vector<Plugin> plugins;
    for (int i = 0; i < 8; ++i) {
        plugins.push_back(makePlugin(editorCodes(i % 2 == 0 ? fourCC("v3  ") : fourCC("gen ")), i % 2 == 0));
    }
    std::vector<UUID> nodes(plugins.size());

    std::vector<std::thread> callers;
    for (std::size_t t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                const auto which = (t + static_cast<std::size_t>(round)) % plugins.size();
                host->open(plugins[which].handle, AudioDirection::output, nodes[which], nullptr, nullptr);
                if (static_cast<std::size_t>(round % 5) == t) {
                    host->closeAll();
                }
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    settle();
    EXPECT_LE(windows().size(), plugins.size());

    host->closeAll();
    settle();
    EXPECT_TRUE(windows().empty());
    EXPECT_EQ(policy(), appkit::ActivationPolicy::accessory);
    EXPECT_EQ(appkit::test::callsOffMainThread(), 0u);
}

}  // namespace
