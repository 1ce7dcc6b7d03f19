// The route level meter's leases renewed from several threads while its ticks read routes whose readings
// hop onto queues of their own (run under TSan).
#include "RoutingTestSupport.hpp"

#include <Routing/RouteLevelMeter.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace routingtest {
namespace {

using brume::AudioDirection;
using brume::MeterFeed;
using brume::RouteLevelMeter;
using brume::RouteLevels;
using namespace std::chrono_literals;

// Stands in for a route whose reading runs on the route's own queue while the caller waits, which
// gives TSan a second thread to watch. It returns no spectrum feed.
class CountingRoute : public brume::RouteMeterSource {
public:
    explicit CountingRoute(AudioDirection direction) : direction_(direction) {}
    AudioDirection direction() const noexcept override { return direction_; }
    RouteLevels routeLevels() override {
        return queue_->sync([this] {
            // Counts from 1, so odd readings give a raw level of 0 and even ones 1.0. The level
            // keeps moving, and the ticks keep having changes to report.
            const auto n = ++reads_;
            return RouteLevels{n % 2 == 0 ? 1.0F : 0.0F, 0.5F};
        });
    }
    std::shared_ptr<brume::RouteSpectrumFeed> spectrumFeed(bool) override {
        return queue_->sync([] { return std::shared_ptr<brume::RouteSpectrumFeed>{}; });
    }
    // Atomic because the route's queue increments it while the test thread loads it.
    std::atomic<int> reads_{0};

private:
    AudioDirection direction_;
    std::shared_ptr<dispatch::Queue> queue_ = dispatch::Queue::create("test.route-control");
};

TEST(LevelMeterAcrossThreads, LeasesFromManyThreadsAgainstTicksEndOnceTheLastLeaseRunsOut) {
    dispatch::VirtualTime::enable();
    const auto input = std::make_shared<CountingRoute>(AudioDirection::input);
    const auto output = std::make_shared<CountingRoute>(AudioDirection::output);
    std::atomic<int> events{0};
    // The handler holds a reference to the local counter, so the counter is declared before the
    // meter and outlives it.
    const auto meter = RouteLevelMeter::create({input, output}, [&](const brume::EngineEventEnvelope&) { ++events; });

    // A bounded number of renewals each: the clock's steps wait for the meter's queue to drain.
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&] {
            for (int n = 0; n < 200; ++n) {
                meter->setFeeds({MeterFeed::routeLevels, MeterFeed::inputSpectrum});
                std::this_thread::yield();
            }
        });
    }
    // Forty steps of 50 ms make 2 s, less than one 3 s lease, so the ticks overlap live leases
    // throughout.
    for (int i = 0; i < 40; ++i) {
        dispatch::VirtualTime::advance(50ms);
    }
    for (auto& client : clients) {
        client.join();
    }
    // The last renewal came before the join, so 3 s later no lease can be left. The count taken
    // here must then stay put for another second.
    dispatch::VirtualTime::advance(3s);
    const int reads = input->reads_.load();
    dispatch::VirtualTime::advance(1s);
    EXPECT_EQ(input->reads_.load(), reads) << "no lease left";
    EXPECT_GT(events.load(), 0);
    dispatch::VirtualTime::disable();
}

}  // namespace
}  // namespace routingtest
