// A MediaRemote stand-in that lacks one of the two operations: built once with each, for the streamer's
// missing-function case.
#include <MediaRemote/MediaRemote.hpp>

extern "C" {

#ifdef WITH_GET_INFO
PLATFORM_MEDIAREMOTE_EXPORT void MRMediaRemoteGetNowPlayingInfo(const std::shared_ptr<platform::dispatch::Queue>&,
                                                                platform::mediaremote::NowPlayingInfoHandler) {}
#endif

#ifdef WITH_REGISTER
PLATFORM_MEDIAREMOTE_EXPORT void MRMediaRemoteRegisterForNowPlayingNotifications(
    const std::shared_ptr<platform::dispatch::Queue>&) {}
#endif
}
