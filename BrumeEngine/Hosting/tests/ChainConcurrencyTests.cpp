// A chain across threads: the last release from a worker thread tears the units down on the main thread
// before it returns, and the editor look-ups run on another thread while blocks render.
#include "HostingTestSupport.hpp"

#include <Hosting/PreparedAUChain.hpp>

#include <atomic>
#include <thread>

namespace {

using namespace hostingtest;
using brume::PreparedAUChain;
using brume::PreparedAUNode;

// Uses one prepared chain from two threads. One test drops the last reference on a worker queue
// while runBlocking holds the main thread and serves its queue; the other renders blocks on a
// std::thread while the test thread asks for units by node id. The outcomes come back as counts:
// live instances and disposal events in the first, successful look-ups and failed blocks in the
// second.
class ChainConcurrency : public HostingTest {
protected:
    static brume::AUComponentDescriptor gain() {
        return {at::componentType::effect, at::componentSubType::gain, at::componentManufacturer::standIn,
                at::effects::version, "Gain"};
    }
};

TEST_F(ChainConcurrency, TheLastReleaseFromAWorkerWaitsForTheMainThread) {
    dispatch::VirtualTime::enable();
    std::vector<PreparedAUNode> nodes;
    nodes.push_back(makeNode(gain()));
    nodes.push_back(makeNode(gain(), true));
    auto chain = chainOf(buildChain(std::move(nodes), routeFormat()));
    ASSERT_NE(chain, nullptr);
    const auto worker = dispatch::Queue::create("test.worker");
    const auto liveAfterRelease = dispatch::VirtualTime::runBlocking([&] {
        // The live count is read on the worker right after reset returns, so zero means the
        // teardown has finished by then and is not merely queued.
        return worker->sync([&] {
            chain.reset();
            return at::test::liveInstances();
        });
    });
    EXPECT_EQ(liveAfterRelease, 0u) << "torn down before the release returned";
    const auto disposed = instanceEventsOf(at::test::InstanceEvent::Kind::disposed);
    EXPECT_EQ(disposed.size(), 2u);
    EXPECT_TRUE(allOnMainThread(disposed));
}

TEST_F(ChainConcurrency, LookUpsRunBesideRendering) {
    std::vector<PreparedAUNode> nodes;
    for (int i = 0; i < 4; ++i) {
        // Node 2 is bypassed but its id is looked up like the others, so the total of 12,000 hits
        // (3000 rounds by 4 ids) includes a bypassed unit.
        nodes.push_back(makeNode(gain(), i == 2, {{0, -1.0f * static_cast<float>(i)}}));
    }
    std::vector<brume::UUID> ids;
    // The ids are copied before the nodes are moved into the chain.
    for (const auto& node : nodes) {
        ids.push_back(node.id());
    }
    const auto chain = std::make_shared<PreparedAUChain>(std::move(nodes), routeFormat(48000, 8));
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::thread renderer([&] {
        Planes planes(8, 0.5f);
        for (int block = 0; block < 3000 && !stop.load(); ++block) {
            failures += chain->render(planes.readOnly, planes.pointers, 256) != 0;
        }
    });
    std::size_t found = 0;
    for (int round = 0; round < 3000; ++round) {
        for (const auto& id : ids) {
            found += chain->audioUnit(id) != nullptr;
        }
        static_cast<void>(chain->lastRenderSampleTime());
    }
    stop.store(true);
    renderer.join();
    EXPECT_EQ(found, 3000u * ids.size());
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
