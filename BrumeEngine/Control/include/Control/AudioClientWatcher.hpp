// AudioClientWatcher: serves the clients feed. While a lease is held (3 s from each setFeeds naming
// `clients`) it polls once a second for the names of the applications that play into (output) or record
// from (input) the virtual device, and sends a clients event for a direction whenever its list differs
// from the one it sent last. When a lease ends, what was sent is forgotten, so the next lease sends both
// lists again. Outside a lease a tick costs one time comparison.
//
// Everything runs on the watcher's own serial queue; its handler is called there.
#pragma once

#include <Control/EngineEventHandler.hpp>

#include <Protocol/MeterFeed.hpp>

#include <BrumeCore/AudioDirection.hpp>

#include <Dispatch/Queue.hpp>
#include <Dispatch/Time.hpp>
#include <Dispatch/Timer.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace brume {

class AudioClientWatcher : public std::enable_shared_from_this<AudioClientWatcher> {
public:
    // The client names of one direction; the engine passes clientNames (AudioClientNames.hpp).
    using Inventory = std::function<std::vector<std::string>(AudioDirection)>;

    static constexpr auto tickInterval = std::chrono::seconds(1);
    static constexpr auto tickLeeway = std::chrono::milliseconds(100);
    static constexpr auto leaseDuration = std::chrono::seconds(3);

    // Makes the queue and starts the 1 s timer, first tick at once. Any thread.
    static std::shared_ptr<AudioClientWatcher> create(Inventory inventory, EngineEventHandler handler);
    // Cancels the timer.
    ~AudioClientWatcher();
    AudioClientWatcher(const AudioClientWatcher&) = delete;
    AudioClientWatcher& operator=(const AudioClientWatcher&) = delete;

    // Holds the lease for 3 s from now when `feeds` names clients, ends it at once otherwise, then polls.
    // Any thread; returns at once.
    void setFeeds(const std::set<MeterFeed>& feeds);

    const std::shared_ptr<platform::dispatch::Queue>& queue() const noexcept { return queue_; }

private:
    struct Private {};

public:
    AudioClientWatcher(Private, Inventory inventory, EngineEventHandler handler);

private:
    void poll();

    const std::shared_ptr<platform::dispatch::Queue> queue_;
    const Inventory inventory_;
    const EngineEventHandler handler_;
    // Queue only from here on.
    std::shared_ptr<platform::dispatch::Timer> timer_;
    platform::dispatch::Time leaseEnd_;
    std::map<AudioDirection, std::vector<std::string>> sent_;
};

}  // namespace brume
