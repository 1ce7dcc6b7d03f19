// The two exported operations, served by the process's session-bus source.
#include <MediaRemote/MediaRemote.hpp>

#include "MprisSession.hpp"

extern "C" {

void MRMediaRemoteGetNowPlayingInfo(const std::shared_ptr<platform::dispatch::Queue>& queue,
                                    platform::mediaremote::NowPlayingInfoHandler handler) {
    // The handler is moved on to the session, which owns it until the answer is delivered. A null
    // queue or an empty handler is dropped there without any answer.
    platform::mediaremote::MprisSession::shared().requestInfo(queue, std::move(handler));
}

void MRMediaRemoteRegisterForNowPlayingNotifications(const std::shared_ptr<platform::dispatch::Queue>& queue) {
    platform::mediaremote::MprisSession::shared().registerForNotifications(queue);
}
}
