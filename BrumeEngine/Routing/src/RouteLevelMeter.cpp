// The route level meter's lease, its tick with the shared ballistics, and its change-only events.
#include <Routing/RouteLevelMeter.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

namespace brume {

namespace dispatch = platform::dispatch;

namespace {

// Sends level and spectrum events for a set of routes from a repeating timer. setFeeds() leases
// feeds for a limited time; each tick serves those still leased, smooths new values against the
// last ones sent, and hands changed results to the handler. Lease updates and ticks both run on
// queue_.
constexpr std::size_t bandCount = OutputSpectrum::bandCount;

}  // namespace

// Starting is a separate step because weak_from_this() yields nothing until a shared_ptr owns the
// meter, so the constructor could not set up the timer handler.
std::shared_ptr<RouteLevelMeter> RouteLevelMeter::create(std::vector<std::shared_ptr<RouteMeterSource>> routes,
                                                         Handler handler) {
    auto meter = std::make_shared<RouteLevelMeter>(Private{}, std::move(routes), std::move(handler));
    meter->start();
    return meter;
}

RouteLevelMeter::RouteLevelMeter(Private, std::vector<std::shared_ptr<RouteMeterSource>> routes, Handler handler)
    : queue_(dispatch::Queue::create(std::string(queueLabel))),
      routes_(std::move(routes)),
      handler_(std::move(handler)) {}

RouteLevelMeter::~RouteLevelMeter() {
    if (timer_) {
        timer_->cancel();
    }
}

void RouteLevelMeter::start() {
    timer_ = dispatch::Timer::create(queue_);
    // A strong capture would make a cycle of meter, timer and handler, and the destructor that
    // cancels the timer would not run.
    timer_->setEventHandler([weak = weak_from_this()] {
        if (const auto meter = weak.lock()) {
            meter->tick();
        }
    });
    timer_->schedule(dispatch::Time::now(), tickInterval, tickLeeway);
    timer_->resume();
}

// Each call replaces the whole set and renews its end time, so a caller must repeat it to keep
// feeds running.
void RouteLevelMeter::setFeeds(std::set<MeterFeed> feeds) {
    queue_->async([weak = weak_from_this(), feeds = std::move(feeds)]() mutable {
        if (const auto meter = weak.lock()) {
            meter->leased_ = std::move(feeds);
            meter->leaseEnd_ = dispatch::Time::now() + lease;
        }
    });
}

// Maps a peak amplitude to 0 to 1 on a decibel scale. A peak of 1.0 is 0 dB and gives 1, a peak
// levelRangeDecibels below that gives 0, and the guard keeps zero and NaN away from the logarithm.
float RouteLevelMeter::displayLevel(float peak) noexcept {
    if (!std::isfinite(peak) || peak <= 0.0F) {
        return 0.0F;
    }
    return std::clamp((20.0F * std::log10(peak) + levelRangeDecibels) / levelRangeDecibels, 0.0F, 1.0F);
}

// Rises at once but falls by the factor decay per call. Snapping to zero below floor ends the long
// tail, so the equality checks can settle.
float RouteLevelMeter::shown(float level, float previous) noexcept {
    const float value = std::max(level, previous * decay);
    return value < floor ? 0.0F : value;
}

void RouteLevelMeter::tick() {
    // An expired lease acts as an empty set, which sends each running feed through its stop branch
    // once.
    const auto active = dispatch::Time::now() < leaseEnd_ ? leased_ : std::set<MeterFeed>{};
    if (active.contains(MeterFeed::routeLevels)) {
        publishLevels();
    } else if (running_.contains(MeterFeed::routeLevels)) {
        // Forgetting the old levels makes the next lease start fresh instead of decaying from
        // stale values.
        levels_.clear();
    }
    if (active.contains(MeterFeed::inputSpectrum)) {
        publishSpectrum(true);
    } else if (running_.contains(MeterFeed::inputSpectrum)) {
        publishSpectrum(false);
        spectra_.clear();
    }
    running_ = active;
}

void RouteLevelMeter::publishLevels() {
    for (const auto& route : routes_) {
        const auto direction = route->direction();
        const auto found = levels_.find(direction);
        const RouteLevels previous = found != levels_.end() ? found->second : RouteLevels{};
        const auto peaks = route->routeLevels();
        const RouteLevels now{shown(displayLevel(peaks.raw), previous.raw),
                              shown(displayLevel(peaks.post), previous.post)};
        // Exact equality on purpose: a steady or silent route stops sending once its values settle.
        if (now.raw == previous.raw && now.post == previous.post) {
            continue;
        }
        levels_[direction] = now;
        send(EngineEvent::routeLevel(direction, now));
    }
}

void RouteLevelMeter::publishSpectrum(bool enabled) {
    for (const auto& route : routes_) {
        const auto direction = route->direction();
        if (direction != AudioDirection::input) {
            continue;
        }
        // Called even when disabling, since the argument passes the new state to the route; the
        // result is then unused.
        const auto feed = route->spectrumFeed(enabled);
        if (!enabled) {
            continue;
        }
        // Without a feed the bands stay zero, so the last shown spectrum fades out instead of
        // freezing.
        std::vector<float> fresh(bandCount, 0.0F);
        if (feed) {
            const auto bands = feed->levels();
            fresh.assign(bands.begin(), bands.end());
        }
        const auto found = spectra_.find(direction);
        const std::vector<float> previous = found != spectra_.end() ? found->second : std::vector<float>(bandCount);
        std::vector<float> next(std::min(fresh.size(), previous.size()));
        for (std::size_t i = 0; i < next.size(); ++i) {
            next[i] = shown(fresh[i], previous[i]);
        }
        if (next == previous) {
            continue;
        }
        // The copy must be stored before the move below empties next.
        spectra_[direction] = next;
        send(EngineEvent::routeSpectrum(direction, std::move(next)));
    }
}

void RouteLevelMeter::send(EngineEvent event) const {
    if (handler_) {
        handler_(EngineEventEnvelope(EngineEventEnvelope::currentVersion, std::move(event)));
    }
}

}  // namespace brume
