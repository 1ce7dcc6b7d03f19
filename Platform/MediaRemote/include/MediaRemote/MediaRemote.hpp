// The private now-playing framework, here a shared library that callers load by path and resolve by name
// (dlopen, dlsym), as they would the platform's. It answers with what the desktop's media players publish on
// the session bus (MPRIS over D-Bus): the now-playing information is a dictionary that holds the artwork as a
// data object under `nowPlayingInfoArtworkDataKey` when the chosen player's art URL names a local file, and
// the players' change signals become the three notices below, posted on the default notification centre.
//
// The chosen player is the first one playing, else the first one paused, else the first one at all, in the
// order of their bus names. With no player (or no session bus) the information is null.
#pragma once

#include <CoreFoundation/Dictionary.hpp>
#include <Dispatch/Queue.hpp>

#include <functional>
#include <memory>

namespace platform::mediaremote {

// Called on the requested queue with the current information, borrowed for the call; null when nothing plays.
using NowPlayingInfoHandler = std::function<void(cf::DictionaryRef info)>;

// The two operations as a caller resolves them.
using GetNowPlayingInfoFunction = void (*)(const std::shared_ptr<dispatch::Queue>& queue,
                                           NowPlayingInfoHandler handler);
using RegisterForNowPlayingNotificationsFunction = void (*)(const std::shared_ptr<dispatch::Queue>& queue);

inline constexpr char getNowPlayingInfoSymbol[] = "MRMediaRemoteGetNowPlayingInfo";
inline constexpr char registerForNowPlayingNotificationsSymbol[] = "MRMediaRemoteRegisterForNowPlayingNotifications";

// Notice names: the information changed, the now-playing application changed (a player came or went), and
// whether it plays changed.
inline constexpr char nowPlayingInfoDidChangeNotification[] = "kMRMediaRemoteNowPlayingInfoDidChangeNotification";
inline constexpr char nowPlayingApplicationDidChangeNotification[] =
    "kMRMediaRemoteNowPlayingApplicationDidChangeNotification";
inline constexpr char nowPlayingApplicationIsPlayingDidChangeNotification[] =
    "kMRMediaRemoteNowPlayingApplicationIsPlayingDidChangeNotification";

inline constexpr char nowPlayingInfoArtworkDataKey[] = "kMRMediaRemoteNowPlayingInfoArtworkData";

}  // namespace platform::mediaremote

#define PLATFORM_MEDIAREMOTE_EXPORT __attribute__((visibility("default")))

extern "C" {

// Any thread; returns at once. The answer is gathered off the caller's queue and handed to `handler` on
// `queue`.
PLATFORM_MEDIAREMOTE_EXPORT void MRMediaRemoteGetNowPlayingInfo(const std::shared_ptr<platform::dispatch::Queue>& queue,
                                                                platform::mediaremote::NowPlayingInfoHandler handler);
// Any thread. From now on the notices are posted on `queue` (the latest queue registered), so observers
// without a queue of their own run there.
PLATFORM_MEDIAREMOTE_EXPORT void MRMediaRemoteRegisterForNowPlayingNotifications(
    const std::shared_ptr<platform::dispatch::Queue>& queue);
}
