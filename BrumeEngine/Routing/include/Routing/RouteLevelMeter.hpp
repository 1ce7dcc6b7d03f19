// RouteLevelMeter: the routeLevel and routeSpectrum feeds a client leases with setMeters. A lease lasts 3 s
// and is renewed by every setFeeds; a 50 ms timer reads each route's peaks (and the input route's spectrum
// feed), applies the shared meter ballistics (the larger of the new value and 0.72 times the last shown one,
// 0 below 0.005) and sends an event only when what is shown changed. When a lease runs out, the feed's
// shown values are forgotten without an event and the spectrum feeds are disabled.
//
// All state lives on the meter's own serial queue; setFeeds only schedules work there. The handler is called
// on that queue.
#pragma once

#include <Routing/RouteMeterSource.hpp>

#include <Protocol/EngineEventEnvelope.hpp>
#include <Protocol/MeterFeed.hpp>
#include <Protocol/RouteLevels.hpp>

#include <Dispatch/Queue.hpp>
#include <Dispatch/Time.hpp>
#include <Dispatch/Timer.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

namespace brume {

class RouteLevelMeter : public std::enable_shared_from_this<RouteLevelMeter> {
public:
    static constexpr std::string_view queueLabel = "com.northfen.Brume.route-meter";
    static constexpr std::chrono::milliseconds tickInterval{50};
    static constexpr std::chrono::milliseconds tickLeeway{5};
    static constexpr std::chrono::seconds lease{3};
    static constexpr float decay = 0.72F;
    static constexpr float floor = 0.005F;
    static constexpr float levelRangeDecibels = 60.0F;

    using Handler = std::function<void(const EngineEventEnvelope&)>;

    // Starts the timer at once (first tick now, then every 50 ms). `routes` are read in the given order.
    // Any thread.
    static std::shared_ptr<RouteLevelMeter> create(std::vector<std::shared_ptr<RouteMeterSource>> routes,
                                                   Handler handler);

    // Cancels the timer.
    ~RouteLevelMeter();
    RouteLevelMeter(const RouteLevelMeter&) = delete;
    RouteLevelMeter& operator=(const RouteLevelMeter&) = delete;

    // Returns at once; on the meter's queue the set becomes the leased feeds until now + 3 s (an empty set
    // renews the lease with nothing in it). The clients feed is not served here. Any thread.
    void setFeeds(std::set<MeterFeed> feeds);

    // A linear peak on the 60 dB display scale: 0 for -60 dBFS and below and for anything not a positive
    // finite number, 1 for 0 dBFS and above.
    static float displayLevel(float peak) noexcept;
    // One tick of the ballistics: the larger of `level` and `previous` x 0.72, 0 below the floor.
    static float shown(float level, float previous) noexcept;

    const std::shared_ptr<platform::dispatch::Queue>& queue() const noexcept { return queue_; }

private:
    struct Private {};

public:
    RouteLevelMeter(Private, std::vector<std::shared_ptr<RouteMeterSource>> routes, Handler handler);

private:
    void start();
    void tick();
    void publishLevels();
    void publishSpectrum(bool enabled);
    void send(EngineEvent event) const;

    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::vector<std::shared_ptr<RouteMeterSource>> routes_;
    Handler handler_;
    std::shared_ptr<platform::dispatch::Timer> timer_;
    std::set<MeterFeed> leased_;
    platform::dispatch::Time leaseEnd_{};
    std::set<MeterFeed> running_;
    std::map<AudioDirection, RouteLevels> levels_;
    std::map<AudioDirection, std::vector<float>> spectra_;
};

}  // namespace brume
