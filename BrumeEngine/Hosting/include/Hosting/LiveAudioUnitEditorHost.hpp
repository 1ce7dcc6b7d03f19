// LiveAudioUnitEditorHost: shows the editor of a plug-in that runs in a route, in a window of the engine's
// own. One editor session per route direction and node; the application is a regular application while an
// editor is open (plug-in editors may open dialogs) and an accessory again once none is. Each window is
// sized and placed, and the plug-in's state is captured and reported when it closes.
//
// Hold the host in a shared_ptr (std::make_shared<LiveAudioUnitEditorHost>()): its main-thread work holds it
// weakly and does nothing once it is gone. open and closeAll may be called from any thread; everything else
// runs on the main thread.
#pragma once

#include <Hosting/AudioUnitEditorHosting.hpp>

#include <BrumeCore/AudioDirection.hpp>
#include <BrumeCore/UUID.hpp>

#include <AppKit/ViewController.hpp>
#include <Foundation/Geometry.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

namespace brume {

class LiveAudioUnitEditorHost final : public AudioUnitEditorHosting,
                                      public std::enable_shared_from_this<LiveAudioUnitEditorHost> {
public:
    static constexpr const char* activationFailureText =
        "Unable to activate the Audio Unit editor host for plug-in dialogs.";

    class SessionKey {
    public:
        SessionKey(AudioDirection direction, UUID nodeID) : direction_(direction), nodeID_(nodeID) {}
        AudioDirection direction() const noexcept { return direction_; }
        const UUID& nodeID() const noexcept { return nodeID_; }
        friend bool operator==(const SessionKey&, const SessionKey&) = default;

    private:
        AudioDirection direction_;
        UUID nodeID_;
    };

    struct SessionKeyHash {
        std::size_t operator()(const SessionKey& key) const noexcept;
    };

    // One open editor; the window's delegate.
    class Session;

    LiveAudioUnitEditorHost();
    ~LiveAudioUnitEditorHost() override;
    LiveAudioUnitEditorHost(const LiveAudioUnitEditorHost&) = delete;
    LiveAudioUnitEditorHost& operator=(const LiveAudioUnitEditorHost&) = delete;

    void closeAll() override;
    void open(std::shared_ptr<LiveAudioUnitHandle> handle, AudioDirection direction, UUID nodeID,
              StateHandler stateHandler, ErrorHandler errorHandler) override;

private:
    struct Request;
    // A version-3 view-controller request still to be answered.
    struct PendingView {
        std::uint64_t token;
        const void* audioUnit;
    };

    void presentEditor(const Request& request);
    void viewControllerArrived(const Request& request, UUID requestedGeneration, std::uint64_t token,
                               std::shared_ptr<platform::appkit::ViewController> controller);
    bool activate(const Request& request);
    // Raises an open editor of the same instance (true: nothing more to do) or closes one of another.
    bool raiseOrReplace(const Request& request);
    void presentVersion2(const Request& request);
    void makeWindow(const Request& request, std::shared_ptr<platform::appkit::ViewController> controller,
                    bool resizesWithWindow);
    void closeSession(const std::shared_ptr<Session>& session);
    // Queues the return to the accessory policy when no editor is open.
    void returnToAccessoryWhenIdle();

    std::unordered_map<SessionKey, std::shared_ptr<Session>, SessionKeyHash> sessions_;
    UUID generation_;
    platform::foundation::Point cascadePoint_{0, 0};
    std::unordered_map<SessionKey, PendingView, SessionKeyHash> pending_;
    std::uint64_t nextToken_ = 0;
};

}  // namespace brume
