// The clients feed: the lease, the 1 s poll and the lists last sent.
#include <Control/AudioClientWatcher.hpp>

#include <Protocol/EngineProtocolLimits.hpp>
#include <Protocol/LeadingCharacters.hpp>

namespace brume {

namespace {

using platform::dispatch::Time;

constexpr auto maximumNames = static_cast<std::size_t>(EngineProtocolLimits::maximumClientNames);
constexpr auto maximumNameCharacters = static_cast<std::size_t>(EngineProtocolLimits::maximumClientNameCharacters);

}  // namespace

// The timer needs a weak reference, which exists only once a shared_ptr owns the watcher, hence a
// factory. A strong one would form a cycle through timer_ and keep the watcher alive for good.
std::shared_ptr<AudioClientWatcher> AudioClientWatcher::create(Inventory inventory, EngineEventHandler handler) {
    auto watcher = std::make_shared<AudioClientWatcher>(Private{}, std::move(inventory), std::move(handler));
    auto timer = platform::dispatch::Timer::create(watcher->queue_);
    timer->schedule(Time::now(), tickInterval, tickLeeway);
    timer->setEventHandler([weak = std::weak_ptr<AudioClientWatcher>(watcher)] {
        if (const auto self = weak.lock()) {
            self->poll();
        }
    });
    // Stored before the first tick can run: the tick reads nothing of it, but teardown cancels it.
    watcher->timer_ = timer;
    timer->resume();
    return watcher;
}

// A lease end at tick 0 has already passed, so polls send nothing until setFeeds grants a lease.
AudioClientWatcher::AudioClientWatcher(Private, Inventory inventory, EngineEventHandler handler)
    : queue_(platform::dispatch::Queue::create("com.northfen.Brume.client-watcher")),
      inventory_(std::move(inventory)),
      handler_(std::move(handler)),
      leaseEnd_(Time::fromTicks(0)) {}

AudioClientWatcher::~AudioClientWatcher() {
    if (timer_) {
        timer_->cancel();
    }
}

// Moves to queue_, where the timer also polls, so leaseEnd_ and sent_ need no lock. Polling at
// once spares a new subscriber the wait for the next tick.
void AudioClientWatcher::setFeeds(const std::set<MeterFeed>& feeds) {
    const bool leased = feeds.contains(MeterFeed::clients);
    queue_->async([weak = weak_from_this(), leased] {
        const auto self = weak.lock();
        if (!self) {
            return;
        }
        const auto now = Time::now();
        // Without the clients feed the lease ends now; the strict comparison in poll then finds it
        // over and clears the sent lists.
        self->leaseEnd_ = leased ? now + leaseDuration : now;
        self->poll();
    });
}

void AudioClientWatcher::poll() {
    if (!(Time::now() < leaseEnd_)) {
        // Forgotten, so that the next lease starts by sending both lists.
        sent_.clear();
        return;
    }
    for (const auto direction : allAudioDirections) {
        auto names = inventory_ ? inventory_(direction) : std::vector<std::string>{};
        if (names.size() > maximumNames) {
            names.resize(maximumNames);
        }
        for (auto& name : names) {
            // Cut before the comparison below, so a change beyond the limit does not send the list
            // again.
            name = leadingCharacters(name, maximumNameCharacters);
        }
        const auto last = sent_.find(direction);
        if (last != sent_.end() && last->second == names) {
            continue;
        }
        // Copied, because the event takes `names` itself.
        sent_[direction] = names;
        if (handler_) {
            handler_(EngineEventEnvelope{EngineEventEnvelope::currentVersion,
                                         EngineEvent::clients(direction, std::move(names))});
        }
    }
}

}  // namespace brume
