// MPRIS on the session bus: players are the bus names under "org.mpris.MediaPlayer2.", each with the object
// /org/mpris/MediaPlayer2 whose Player interface carries PlaybackStatus and Metadata ("mpris:artUrl" names
// the artwork). Their PropertiesChanged signals and the bus's NameOwnerChanged for those names become the
// notices.
#include "MprisSession.hpp"

#include "ArtworkFile.hpp"

#include <Foundation/NotificationCenter.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include <systemd/sd-bus.h>

namespace platform::mediaremote {
namespace {

// The final dot matters: only names below this prefix count as players, not the bare name itself.
constexpr char playerPrefix[] = "org.mpris.MediaPlayer2.";
constexpr char playerPath[] = "/org/mpris/MediaPlayer2";
constexpr char playerInterface[] = "org.mpris.MediaPlayer2.Player";
// A player that hangs must not hold up every later request for long.
constexpr std::uint64_t callTimeoutMicroseconds = 2'000'000;

// Frees whatever a failed call stored, on each way out of the function that holds it.
struct BusError {
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, which C++ cannot spell as a compound literal
    ~BusError() { sd_bus_error_free(&error); }
};

// Owns one reference to a reply. The unref accepts null, so a call that produced no message needs
// no special case.
struct Message {
    sd_bus_message* message = nullptr;
    ~Message() { sd_bus_message_unref(message); }
};

// Owns a null-terminated string array as sd-bus hands it out: each string and then the array
// itself belong to the caller. A null array counts as empty.
struct Strv {
    char** strings = nullptr;
    ~Strv() {
        for (char** s = strings; s != nullptr && *s != nullptr; ++s) {
            std::free(*s);
        }
        std::free(static_cast<void*>(strings));
    }
    bool contains(std::string_view wanted) const {
        for (char** s = strings; s != nullptr && *s != nullptr; ++s) {
            if (wanted == *s) {
                return true;
            }
        }
        return false;
    }
};

// Lower is chosen first.
int playbackRank(sd_bus* bus, const std::string& player) {
    BusError error;
    char* status = nullptr;
    if (sd_bus_get_property_string(bus, player.c_str(), playerPath, playerInterface, "PlaybackStatus", &error.error,
                                   &status) < 0) {
        // A player that does not answer, or not in time, ranks with the stopped ones; it stays a
        // candidate in case nothing better exists.
        return 2;
    }
    const std::string_view value{status};
    const int rank = value == "Playing" ? 0 : value == "Paused" ? 1 : 2;
    std::free(status);
    return rank;
}

std::optional<std::string> choosePlayer(sd_bus* bus) {
    BusError error;
    Message reply;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                           &error.error, &reply.message, "") < 0) {
        return std::nullopt;
    }
    Strv names;
    if (sd_bus_message_read_strv(reply.message, &names.strings) < 0) {
        return std::nullopt;
    }
    std::vector<std::string> players;
    for (char** name = names.strings; name != nullptr && *name != nullptr; ++name) {
        if (std::string_view{*name}.starts_with(playerPrefix)) {
            players.emplace_back(*name);
        }
    }
    // Sorting fixes the order among equal ranks, since the bus promises none for its list of
    // names.
    std::sort(players.begin(), players.end());
    std::optional<std::string> chosen;
    // One worse than the worst rank, so the first player is always taken at least for now. With
    // ranks 2, 1, 1 the second player wins: the comparison is strict, so the third does not
    // replace it.
    int best = 3;
    for (const auto& player : players) {
        const int rank = playbackRank(bus, player);
        if (rank < best) {
            best = rank;
            chosen = player;
        }
        // Nothing can beat a playing one, and each further query is a blocking call that may last
        // the full timeout.
        if (best == 0) {
            break;
        }
    }
    return chosen;
}

// The player's "mpris:artUrl"; none when its metadata cannot be read or holds no text under that key.
std::optional<std::string> artURL(sd_bus* bus, const std::string& player) {
    BusError error;
    Message reply;
    // The order of the tests matters: the reply is entered only if the call succeeded, as it is
    // null otherwise.
    if (sd_bus_get_property(bus, player.c_str(), playerPath, playerInterface, "Metadata", &error.error, &reply.message,
                            "a{sv}") < 0 ||
        sd_bus_message_enter_container(reply.message, 'a', "{sv}") <= 0) {
        return std::nullopt;
    }
    std::optional<std::string> url;
    while (sd_bus_message_enter_container(reply.message, 'e', "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(reply.message, "s", &key) < 0) {
            return std::nullopt;
        }
        char type = 0;
        const char* contents = nullptr;
        // The value of each entry is a variant, so the peek gives type 'v' and the signature
        // inside it. Only a string, "s", is read; an art URL of another type is skipped like any
        // other key.
        if (std::strcmp(key, "mpris:artUrl") == 0 && sd_bus_message_peek_type(reply.message, &type, &contents) > 0 &&
            type == 'v' && contents != nullptr && std::strcmp(contents, "s") == 0) {
            const char* text = nullptr;
            if (sd_bus_message_enter_container(reply.message, 'v', "s") <= 0 ||
                sd_bus_message_read(reply.message, "s", &text) < 0 || sd_bus_message_exit_container(reply.message) < 0) {
                return std::nullopt;
            }
            // Copied, because the text points into the reply, which is released on return.
            url = text;
        } else if (sd_bus_message_skip(reply.message, "v") < 0) {
            return std::nullopt;
        }
        // An entry can be left only once its contents are consumed, which is why unwanted values
        // are skipped above rather than ignored.
        if (sd_bus_message_exit_container(reply.message) < 0) {
            return std::nullopt;
        }
    }
    return url;
}

}  // namespace

// Created on first use and never deleted, so the work and callbacks that hold a plain pointer to
// it stay valid up to process exit.
MprisSession& MprisSession::shared() {
    static auto* instance = new MprisSession;
    return *instance;
}

MprisSession::MprisSession() : queue_(dispatch::Queue::create("mediaremote.session-bus")) {}

void MprisSession::registerForNotifications(std::shared_ptr<dispatch::Queue> queue) {
    if (!queue) {
        return;
    }
    // The notice queue is stored before connecting, and kept if that fails: a later information
    // request that does connect then also starts the notices.
    queue_->async([this, queue = std::move(queue)]() mutable {
        noticeQueue_ = std::move(queue);
        connect();
    });
}

void MprisSession::requestInfo(std::shared_ptr<dispatch::Queue> queue, NowPlayingInfoHandler handler) {
    if (!queue || !handler) {
        return;
    }
    queue_->async([this, queue = std::move(queue), handler = std::move(handler)]() mutable {
        // Runs on the session's own queue, as the bus calls inside may block for seconds; only the
        // finished answer goes to the caller's queue.
        auto info = currentInfo();
        // The closure holds the reference, so the information lives for as long as the handler
        // runs with the borrowed pointer. The handler is called even when the information is null.
        queue->async([info = std::move(info), handler = std::move(handler)] { handler(info.get()); });
    });
}

bool MprisSession::connect() {
    if (bus_ != nullptr) {
        return true;
    }
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) {
        return false;
    }
    // Set before the matches are added, since adding one is itself a call to the bus that waits
    // for a reply.
    sd_bus_set_method_call_timeout(bus, callTimeoutMicroseconds);
    // The arg0 condition lets through only changes to the Player interface; other interfaces on
    // the same object cause no wake-up.
    const int properties = sd_bus_add_match(bus, &propertiesSlot_,
                                            "type='signal',interface='org.freedesktop.DBus.Properties',"
                                            "member='PropertiesChanged',path='/org/mpris/MediaPlayer2',"
                                            "arg0='org.mpris.MediaPlayer2.Player'",
                                            &MprisSession::onPropertiesChanged, this);
    // If the first match failed, its error is carried over and the second is not tried, so the
    // single check below covers both.
    const int owners = properties < 0 ? properties
                                      : sd_bus_add_match(bus, &ownersSlot_,
                                                         "type='signal',sender='org.freedesktop.DBus',"
                                                         "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                                                         "arg0namespace='org.mpris.MediaPlayer2'",
                                                         &MprisSession::onNameOwnerChanged, this);
    // Stored before the check, so that disconnect() can release the connection and any slot
    // already filled.
    bus_ = bus;
    if (owners < 0) {
        disconnect();
        return false;
    }
    // Wakes this queue when the socket has data; the match handlers then run inside
    // processPending().
    watch_ = dispatch::ReadSource::create(sd_bus_get_fd(bus_), queue_);
    watch_->setEventHandler([this] { processPending(); });
    watch_->resume();
    return true;
}

void MprisSession::disconnect() {
    if (watch_) {
        // Possibly called from the source's own handler: the source goes once that has returned.
        watch_->cancel();
        queue_->async([source = std::move(watch_)] {});
    }
    // Each unref returns null, which clears the member as it releases it. With bus_ null, the next
    // connect() starts afresh. The slots go before the connection they belong to.
    propertiesSlot_ = sd_bus_slot_unref(propertiesSlot_);
    ownersSlot_ = sd_bus_slot_unref(ownersSlot_);
    bus_ = sd_bus_close_unref(bus_);
}

void MprisSession::processPending() {
    // Messages that arrive during a call wait in the connection's own buffer, where the read source cannot
    // see them: drain until nothing is left.
    while (bus_ != nullptr) {
        // Positive means progress was made and there may be more, zero that nothing is left,
        // negative that the connection failed. The match handlers are called from in here.
        const int processed = sd_bus_process(bus_, nullptr);
        if (processed < 0) {
            disconnect();  // the bus went away; the next request connects again
        }
        if (processed <= 0) {
            return;
        }
    }
}

cf::Retained<cf::DictionaryRef> MprisSession::currentInfo() {
    if (!connect()) {
        return {};
    }
    cf::Retained<cf::DictionaryRef> info;
    // Without a player the information stays null.
    if (const auto player = choosePlayer(bus_)) {
        const auto url = artURL(bus_, *player);
        const auto artwork = url ? artworkForURL(*url) : cf::Retained<cf::DataRef>{};
        if (artwork) {
            info = cf::Retained<cf::DictionaryRef>::adopt(
                cf::dictionaryCreate({{nowPlayingInfoArtworkDataKey, artwork.get()}}));
        } else {
            // A player without usable artwork gives an empty dictionary, which tells the caller
            // that something is there, unlike null.
            info = cf::Retained<cf::DictionaryRef>::adopt(cf::dictionaryCreate(std::span<const cf::DictionaryEntry>{}));
        }
    }
    // The calls above may have buffered signals, whose notices would otherwise wait for the next
    // traffic on the bus. It comes last because it may disconnect and clear bus_.
    processPending();
    return info;
}

void MprisSession::post(const char* name) {
    // Until a queue is registered, notices are dropped, not saved up: information requests alone
    // also open the connection and receive signals.
    if (!noticeQueue_) {
        return;
    }
    noticeQueue_->async([notice = std::string{name}] { foundation::NotificationCenter::defaultCenter().post(notice); });
}

int MprisSession::onPropertiesChanged(sd_bus_message* message, void* context, sd_bus_error*) {
    auto& self = *static_cast<MprisSession*>(context);
    bool metadata = false;
    bool status = false;
    const char* interface = nullptr;
    // The body holds the interface name, a dictionary of changed properties and a list of
    // invalidated names, to be read in that order. The name is read only to move past it, as the
    // match has already filtered on it.
    if (sd_bus_message_read(message, "s", &interface) < 0 || sd_bus_message_enter_container(message, 'a', "{sv}") < 0) {
        return 0;
    }
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
        const char* key = nullptr;
        // Only the key counts; the new value is skipped unread.
        if (sd_bus_message_read(message, "s", &key) < 0 || sd_bus_message_skip(message, "v") < 0 ||
            sd_bus_message_exit_container(message) < 0) {
            return 0;
        }
        metadata = metadata || std::strcmp(key, "Metadata") == 0;
        status = status || std::strcmp(key, "PlaybackStatus") == 0;
    }
    // Players may announce a change by name alone, without the new value, so this list counts as
    // much as the dictionary.
    Strv invalidated;
    if (sd_bus_message_exit_container(message) < 0 || sd_bus_message_read_strv(message, &invalidated.strings) < 0) {
        return 0;
    }
    metadata = metadata || invalidated.contains("Metadata");
    status = status || invalidated.contains("PlaybackStatus");
    // Posting waits until the whole signal is parsed, so a property found in both lists gives one
    // notice and a malformed signal gives none. A signal that changes both properties posts both
    // notices, information first.
    if (metadata) {
        self.post(nowPlayingInfoDidChangeNotification);
    }
    if (status) {
        self.post(nowPlayingApplicationIsPlayingDidChangeNotification);
    }
    return 0;
}

// The message is not examined: a name that appears, vanishes or passes to another owner gives the
// same notice.
int MprisSession::onNameOwnerChanged(sd_bus_message*, void* context, sd_bus_error*) {
    static_cast<MprisSession*>(context)->post(nowPlayingApplicationDidChangeNotification);
    return 0;
}

}  // namespace platform::mediaremote
