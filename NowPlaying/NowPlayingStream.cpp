// The now-playing streamer: loads the MediaRemote framework by path, asks it for the now-playing information
// on each of its three notices and every 5 seconds, and writes a line whenever the artwork changes, until
// standard input ends. Everything after start runs on the one serial queue "brume.now-playing", so the
// reporting state needs no lock.
#include <NowPlaying/NowPlaying.hpp>

#include "MediaRemotePath.hpp"
#include "StandardInput.hpp"

#include <BrumeCore/Base64.hpp>
#include <CoreFoundation/CoreFoundation.hpp>
#include <Dispatch/Dispatch.hpp>
#include <Foundation/NotificationCenter.hpp>
#include <MediaRemote/MediaRemote.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

namespace brume::nowplaying {
namespace {

namespace cf = platform::cf;
namespace dispatch = platform::dispatch;
namespace foundation = platform::foundation;
namespace mediaremote = platform::mediaremote;

using Artwork = cf::Retained<cf::DataRef>;

struct Stream {
    // Set once at start, before anything that calls them exists.
    mediaremote::GetNowPlayingInfoFunction getInfo = nullptr;
    std::shared_ptr<dispatch::Queue> queue;
    // On the queue only.
    Artwork lastArtwork;
    bool hasReported = false;
    // Kept for the life of the process.
    std::vector<std::shared_ptr<foundation::NotificationObserver>> observers;
    std::shared_ptr<dispatch::ReadSource> input;
    std::shared_ptr<dispatch::Timer> poll;
};

Stream& stream() {
    // Never destroyed: the process ends by exit() from the queue while the rest still runs.
    static auto* instance = new Stream;
    return *instance;
}

[[noreturn]] void unavailable() {
    std::fputs("MediaRemote unavailable\n", stderr);
    std::exit(1);
}

template <class Function>
Function resolve(void* framework, const char* name) {
    void* symbol = ::dlsym(framework, name);
    Function function = nullptr;
    static_assert(sizeof function == sizeof symbol);
    std::memcpy(&function, &symbol, sizeof function);
    return function;
}

bool sameArtwork(const Artwork& a, const Artwork& b) {
    if (a.get() == b.get()) {
        return true;  // the same object, or both none
    }
    if (!a || !b) {
        return false;
    }
    const auto length = cf::dataGetLength(a.get());
    return length == cf::dataGetLength(b.get()) &&
           (length == 0 || std::memcmp(cf::dataGetBytePtr(a.get()), cf::dataGetBytePtr(b.get()),
                                       static_cast<std::size_t>(length)) == 0);
}

void writeLine(const Artwork& artwork) {
    nlohmann::ordered_json line;
    if (artwork) {
        line["artwork"] = base64::encode(std::span{cf::dataGetBytePtr(artwork.get()),
                                                   static_cast<std::size_t>(cf::dataGetLength(artwork.get()))});
    } else {
        line["artwork"] = nullptr;
    }
    const auto text = line.dump();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// On the queue.
void handleInfo(cf::DictionaryRef info) {
    auto& s = stream();
    Artwork artwork;
    if (cf::getTypeID(info) == cf::dictionaryGetTypeID()) {
        const auto value = cf::dictionaryGetValue(info, mediaremote::nowPlayingInfoArtworkDataKey);
        if (cf::getTypeID(value) == cf::dataGetTypeID()) {
            artwork = Artwork::retaining(static_cast<cf::DataRef>(value));
        }
    }
    if (s.hasReported && sameArtwork(artwork, s.lastArtwork)) {
        return;
    }
    s.hasReported = true;
    s.lastArtwork = artwork;
    writeLine(artwork);
}

// Any thread: the answer comes on the queue.
void requestInfo() {
    auto& s = stream();
    s.getInfo(s.queue, &handleInfo);
}

}  // namespace
}  // namespace brume::nowplaying

extern "C" __attribute__((visibility("default"))) void qmnp_stream(void) {
    using namespace brume::nowplaying;
    using namespace std::chrono_literals;

    void* framework = ::dlopen(mediaRemotePath(), RTLD_NOW);
    if (framework == nullptr) {
        unavailable();
    }
    const auto getInfo = resolve<mediaremote::GetNowPlayingInfoFunction>(framework, mediaremote::getNowPlayingInfoSymbol);
    const auto registerForNotifications = resolve<mediaremote::RegisterForNowPlayingNotificationsFunction>(
        framework, mediaremote::registerForNowPlayingNotificationsSymbol);
    if (getInfo == nullptr || registerForNotifications == nullptr) {
        unavailable();
    }

    auto& s = stream();
    s.getInfo = getInfo;
    s.queue = dispatch::Queue::create("brume.now-playing");
    registerForNotifications(s.queue);

    for (const char* name : {mediaremote::nowPlayingInfoDidChangeNotification,
                             mediaremote::nowPlayingApplicationDidChangeNotification,
                             mediaremote::nowPlayingApplicationIsPlayingDidChangeNotification}) {
        s.observers.push_back(foundation::NotificationCenter::defaultCenter().addObserver(
            name, nullptr, nullptr, [](const foundation::Notification&) { requestInfo(); }));
    }

    s.input = dispatch::ReadSource::create(STDIN_FILENO, s.queue);
    s.input->setEventHandler([] {
        if (!consumeStandardInput(STDIN_FILENO)) {
            std::exit(0);
        }
    });
    s.input->resume();

    s.poll = dispatch::Timer::create(s.queue);
    s.poll->schedule(dispatch::Time::now(), 5s, 1s);
    s.poll->setEventHandler(&requestInfo);
    s.poll->resume();

    dispatch::dispatchMain();
}
