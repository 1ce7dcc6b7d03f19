// The now-playing source behind the two operations: one session-bus connection (sd-bus), used only on the
// session's own serial queue, which also watches the connection through a read source. Requests and
// registrations hop onto that queue, so under manual time they count as dispatch work like any other.
#pragma once

#include <MediaRemote/MediaRemote.hpp>

#include <Dispatch/Queue.hpp>
#include <Dispatch/ReadSource.hpp>

#include <memory>
#include <string>

#include <systemd/sd-bus.h>

namespace platform::mediaremote {

class MprisSession {
public:
    // The process's one session; never destroyed.
    static MprisSession& shared();

    MprisSession(const MprisSession&) = delete;
    MprisSession& operator=(const MprisSession&) = delete;

    // Any thread.
    void registerForNotifications(std::shared_ptr<dispatch::Queue> queue);
    void requestInfo(std::shared_ptr<dispatch::Queue> queue, NowPlayingInfoHandler handler);

private:
    MprisSession();

    // The rest runs on queue_ only.
    bool connect();
    void disconnect();
    void processPending();
    cf::Retained<cf::DictionaryRef> currentInfo();
    void post(const char* name);

    static int onPropertiesChanged(sd_bus_message* message, void* context, sd_bus_error* error);
    static int onNameOwnerChanged(sd_bus_message* message, void* context, sd_bus_error* error);

    const std::shared_ptr<dispatch::Queue> queue_;
    sd_bus* bus_ = nullptr;
    sd_bus_slot* propertiesSlot_ = nullptr;
    sd_bus_slot* ownersSlot_ = nullptr;
    std::shared_ptr<dispatch::ReadSource> watch_;
    std::shared_ptr<dispatch::Queue> noticeQueue_;
};

}  // namespace platform::mediaremote
