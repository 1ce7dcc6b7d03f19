// A MediaRemote stand-in for the streamer's tests: it answers every request with the information a test set
// last, and posts a notice on the registered queue when told. Loaded by path like the real one, and driven
// through the two extra functions below by the stream host in the same process.
#include <MediaRemote/MediaRemote.hpp>

#include <CoreFoundation/CoreFoundation.hpp>
#include <Foundation/NotificationCenter.hpp>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace cf = platform::cf;
namespace mediaremote = platform::mediaremote;

struct Script {
    std::mutex mutex;
    cf::Retained<cf::DictionaryRef> answer;  // null until a test sets one
    std::shared_ptr<platform::dispatch::Queue> noticeQueue;
};

Script& script() {
    static auto* instance = new Script;
    return *instance;
}

cf::Retained<cf::DictionaryRef> dictionaryWith(cf::TypeRef artwork) {
    cf::Retained<cf::TypeRef> title = cf::Retained<cf::TypeRef>::adopt(cf::stringCreateWithUTF8("Test track"));
    if (artwork == nullptr) {
        return cf::Retained<cf::DictionaryRef>::adopt(cf::dictionaryCreate({{"kMRMediaRemoteNowPlayingInfoTitle", title.get()}}));
    }
    return cf::Retained<cf::DictionaryRef>::adopt(cf::dictionaryCreate(
        {{"kMRMediaRemoteNowPlayingInfoTitle", title.get()}, {mediaremote::nowPlayingInfoArtworkDataKey, artwork}}));
}

}  // namespace

extern "C" {

PLATFORM_MEDIAREMOTE_EXPORT void MRMediaRemoteGetNowPlayingInfo(const std::shared_ptr<platform::dispatch::Queue>& queue,
                                                                mediaremote::NowPlayingInfoHandler handler) {
    auto& s = script();
    const std::lock_guard lock(s.mutex);
    queue->async([answer = s.answer, handler = std::move(handler)] { handler(answer.get()); });
}

PLATFORM_MEDIAREMOTE_EXPORT void MRMediaRemoteRegisterForNowPlayingNotifications(
    const std::shared_ptr<platform::dispatch::Queue>& queue) {
    auto& s = script();
    const std::lock_guard lock(s.mutex);
    s.noticeQueue = queue;
}

// The answer to every later request: "null" (no information), "none" (information without artwork), "text"
// (artwork that is a string, not data) or "data <hex bytes>" (a new data object). False for anything else.
PLATFORM_MEDIAREMOTE_EXPORT bool scriptedMediaRemoteSetAnswer(const char* description) {
    const std::string_view text{description};
    cf::Retained<cf::DictionaryRef> answer;
    if (text == "none") {
        answer = dictionaryWith(nullptr);
    } else if (text == "text") {
        const auto value = cf::Retained<cf::TypeRef>::adopt(cf::stringCreateWithUTF8("not data"));
        answer = dictionaryWith(value.get());
    } else if (text.starts_with("data ")) {
        const auto hex = text.substr(5);
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string{hex.substr(i, 2)}, nullptr, 16)));
        }
        const auto data = cf::Retained<cf::TypeRef>::adopt(cf::dataCreate(bytes.data(), static_cast<cf::Index>(bytes.size())));
        answer = dictionaryWith(data.get());
    } else if (text != "null") {
        return false;
    }
    auto& s = script();
    const std::lock_guard lock(s.mutex);
    s.answer = std::move(answer);
    return true;
}

// Posts `name` on the default centre from the registered queue, as the framework does; false when no queue
// was registered.
PLATFORM_MEDIAREMOTE_EXPORT bool scriptedMediaRemotePost(const char* name) {
    auto& s = script();
    const std::lock_guard lock(s.mutex);
    if (!s.noticeQueue) {
        return false;
    }
    s.noticeQueue->async([notice = std::string{name}] { platform::foundation::NotificationCenter::defaultCenter().post(notice); });
    return true;
}
}
