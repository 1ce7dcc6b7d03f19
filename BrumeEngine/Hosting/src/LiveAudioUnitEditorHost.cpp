// LiveAudioUnitEditorHost: editor sessions, their windows and the activation policy around them.
#include <Hosting/LiveAudioUnitEditorHost.hpp>

#include <Hosting/EditorWindowLayout.hpp>
#include <Hosting/LiveAudioUnitEditorError.hpp>
#include <Hosting/LiveAudioUnitEditorViews.hpp>
#include <Hosting/PlatformError.hpp>

#include <Routing/RouteCoordinator.hpp>

#include <AVFoundation/AUGenericView.hpp>
#include <AVFoundation/AVAudioUnit.hpp>
#include <AppKit/Application.hpp>
#include <AppKit/Screen.hpp>
#include <AppKit/ScrollView.hpp>
#include <AppKit/Window.hpp>
#include <Dispatch/Queue.hpp>
#include <Foundation/NotificationCenter.hpp>

#include <cassert>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace brume {

namespace appkit = platform::appkit;
namespace dispatch = platform::dispatch;
namespace foundation = platform::foundation;

namespace {

// Turns a caught exception into a message by rethrowing it and letting the handlers pick the text.
// The pointer must not be null, which holds when it comes from std::current_exception() inside a
// catch block. The specific types come before std::exception so that their own wording wins over
// what().
std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const LiveAudioUnitEditorError& error) {
        return error.description();
    } catch (const PlatformError& error) {
        return error.localizedDescription();
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "The operation could not be completed.";
    }
}

std::string subtitleOf(const LiveAudioUnitHandle& handle, AudioDirection direction) {
    std::string side{rawValue(direction)};
    if (!side.empty() && side[0] >= 'a' && side[0] <= 'z') {
        side[0] = static_cast<char>(side[0] - 'a' + 'A');
    }
    return handle.deviceName + " \u00B7 " + side;
}

}  // namespace

// What one open asks for, carried through the view step.
struct LiveAudioUnitEditorHost::Request {
    // Shared ownership keeps the handle alive while a view is awaited, even if the caller has let
    // go of it.
    std::shared_ptr<LiveAudioUnitHandle> handle;
    // Direction and node ID together, so the same node ID under two directions counts as two
    // editors.
    SessionKey key;
    StateHandler stateHandler;
    ErrorHandler errorHandler;
};

// One open editor: it ties a window to the plug-in shown in it and acts as the window's delegate.
// The host's sessions_ map owns it. Closing the window leads through windowWillClose to the host's
// closeSession, which calls back into captureState for the final report.
class LiveAudioUnitEditorHost::Session final : public foundation::Object, public appkit::WindowDelegate {
public:
    Session(SessionKey key, std::shared_ptr<LiveAudioUnitHandle> handle, std::shared_ptr<appkit::Window> window,
            std::shared_ptr<appkit::ViewController> viewController, StateHandler stateHandler,
            ErrorHandler errorHandler, std::weak_ptr<LiveAudioUnitEditorHost> owner)
        : key_(key),
          handle_(std::move(handle)),
          window_(std::move(window)),
          viewController_(std::move(viewController)),
          stateHandler_(std::move(stateHandler)),
          errorHandler_(std::move(errorHandler)),
          owner_(std::move(owner)) {}

    // Covers a session that is destroyed without passing through closeSession. After a normal
    // close the observer is already gone and this does nothing.
    ~Session() override { removeFrameObserver(); }

    void windowWillClose(appkit::Window&) override {
        // Closing erases the session from the host's map, which may drop the last other reference,
        // so this one keeps the object alive until the call returns.
        const auto self = std::static_pointer_cast<Session>(shared_from_this());
        if (const auto owner = owner_.lock()) {
            owner->closeSession(self);
        }
    }

    // Reports the state when it differs from the one last read.
    void captureState() {
        std::vector<std::uint8_t> state;
        try {
            // A failed read is reported as text and leaves lastState_ as it was, so a later
            // successful read is still compared with the last good state.
            state = readState(handle_->audioUnit);
        } catch (...) {
            if (errorHandler_) {
                errorHandler_(describe(std::current_exception()));
            }
            return;
        }
        // An empty lastState_ means that no earlier read succeeded, and then the state is reported
        // without a comparison.
        if (lastState_ && *lastState_ == state) {
            return;
        }
        // Copied before the handler gets the bytes, because the move below leaves the local vector
        // unspecified.
        lastState_ = state;
        if (stateHandler_) {
            stateHandler_(key_.direction(), key_.nodeID(), std::move(state));
        }
    }

    // Sets the baseline that captureState compares with, so closing an untouched editor whose
    // state reads back the same reports nothing. A failure is swallowed here and clears the
    // baseline, which makes the next successful capture count as a change.
    void readInitialState() {
        try {
            lastState_ = readState(handle_->audioUnit);
        } catch (...) {
            lastState_.reset();
        }
    }

    // The window follows the view's own frame changes.
    void observeFrame(const std::shared_ptr<appkit::View>& view) {
        // AppKit posts frame changes for a view only while this flag is on.
        view->setPostsFrameChangedNotifications(true);
        // Weak references keep the observer's callback from prolonging the life of the window or
        // the view. A notification delivered after either has gone is ignored.
        std::weak_ptr<appkit::Window> weakWindow = window_;
        std::weak_ptr<appkit::View> weakView = view;
        frameObserver_ = foundation::NotificationCenter::defaultCenter().addObserver(
            std::string{appkit::frameDidChangeNotification}, static_cast<const appkit::View*>(view.get()),
            dispatch::Queue::main(), [weakWindow, weakView](const foundation::Notification&) {
                const auto window = weakWindow.lock();
                const auto followed = weakView.lock();
                if (!window || !followed) {
                    return;
                }
                const auto size = followed->frame().size;
                // Resizing the window can itself change the view's frame and trigger another
                // notification. Comparing sizes first ends that cycle as soon as the two agree.
                if (window->contentLayoutRect().size != size) {
                    window->setContentSize(size);
                }
            });
    }

    // May be called repeatedly: the reset makes a second call do nothing, so closeSession and the
    // destructor can both use it.
    void removeFrameObserver() {
        if (frameObserver_) {
            foundation::NotificationCenter::defaultCenter().removeObserver(frameObserver_);
            frameObserver_.reset();
        }
    }

    const SessionKey& key() const noexcept { return key_; }
    const std::shared_ptr<LiveAudioUnitHandle>& handle() const noexcept { return handle_; }
    const std::shared_ptr<appkit::Window>& window() const noexcept { return window_; }
    const std::shared_ptr<appkit::ViewController>& viewController() const noexcept { return viewController_; }

private:
    const SessionKey key_;
    const std::shared_ptr<LiveAudioUnitHandle> handle_;
    const std::shared_ptr<appkit::Window> window_;
    const std::shared_ptr<appkit::ViewController> viewController_;
    const StateHandler stateHandler_;
    const ErrorHandler errorHandler_;
    // Weak because the host owns its sessions; a strong reference back would form a cycle and keep
    // both alive.
    const std::weak_ptr<LiveAudioUnitEditorHost> owner_;
    // The bytes of the last successful read, or nothing when the initial read failed.
    std::optional<std::vector<std::uint8_t>> lastState_;
    std::shared_ptr<foundation::NotificationObserver> frameObserver_;
};

std::size_t LiveAudioUnitEditorHost::SessionKeyHash::operator()(const SessionKey& key) const noexcept {
    const std::size_t side = std::hash<std::string_view>{}(rawValue(key.direction()));
    const std::size_t node = std::hash<UUID>{}(key.nodeID());
    // Shifted copies of the side hash enter the sum, so two equal hashes do not simply cancel out
    // as they would in a plain XOR. The arithmetic is unsigned, so overflow wraps and is well
    // defined.
    return side ^ (node + 0x9e3779b97f4a7c15ULL + (side << 6) + (side >> 2));
}

LiveAudioUnitEditorHost::LiveAudioUnitEditorHost() = default;
LiveAudioUnitEditorHost::~LiveAudioUnitEditorHost() = default;

// Queues the request on the main queue, where the maps and the windows are handled, and returns
// before anything is shown. A null handle is ignored without an error. The host must be owned by a
// shared_ptr: otherwise weak_from_this() is empty and the request is dropped.
void LiveAudioUnitEditorHost::open(std::shared_ptr<LiveAudioUnitHandle> handle, AudioDirection direction,
                                   UUID nodeID, StateHandler stateHandler, ErrorHandler errorHandler) {
    if (!handle) {
        return;
    }
    Request request{std::move(handle), SessionKey{direction, nodeID}, std::move(stateHandler),
                    std::move(errorHandler)};
    dispatch::Queue::main()->async([weakHost = weak_from_this(), request = std::move(request)] {
        if (const auto host = weakHost.lock()) {
            host->presentEditor(request);
        }
    });
}

void LiveAudioUnitEditorHost::closeAll() {
    dispatch::Queue::main()->async([weakHost = weak_from_this()] {
        const auto host = weakHost.lock();
        if (!host) {
            return;
        }
        host->generation_ = UUID();
        // A view still on its way will find no entry with its token in viewControllerArrived and
        // so cannot open a window after this.
        host->pending_.clear();
        // Closing a window calls back into closeSession, which erases from sessions_. Walking a
        // copy keeps the loop's iterators valid, and its references keep each session alive until
        // its window is closed.
        std::vector<std::shared_ptr<Session>> open;
        open.reserve(host->sessions_.size());
        for (const auto& [key, session] : host->sessions_) {
            open.push_back(session);
        }
        for (const auto& session : open) {
            session->window()->close();
        }
        // Needed when there was no session to close, since then no closeSession call has asked for
        // the policy to go back.
        host->returnToAccessoryWhenIdle();
    });
}

// Makes the application a regular one, as an editor window needs, and returns false after
// reporting the failure. Callers stop there, before any view is loaded or any window is made.
bool LiveAudioUnitEditorHost::activate(const Request& request) {
    auto& application = appkit::Application::shared();
    if (application.activationPolicy() == appkit::ActivationPolicy::regular) {
        return true;
    }
    if (application.setActivationPolicy(appkit::ActivationPolicy::regular)) {
        return true;
    }
    if (request.errorHandler) {
        request.errorHandler(activationFailureText);
    }
    return false;
}

// Returns true when the request is fully served by an existing window. False means the caller has
// to build an editor, either because there was none or because the old one has just been closed.
bool LiveAudioUnitEditorHost::raiseOrReplace(const Request& request) {
    const auto found = sessions_.find(request.key);
    if (found == sessions_.end()) {
        return false;
    }
    // A copy of the pointer, not a reference into the map, because the close below erases the
    // entry that found points to.
    const auto session = found->second;
    // The key says which node is meant, and the audio unit says which running instance. Both must
    // match for the window to be reused.
    if (session->handle()->audioUnit == request.handle->audioUnit) {
        session->window()->makeKeyAndOrderFront();
        appkit::Application::shared().activateIgnoringOtherApps(true);
        return true;
    }
    // The node's chain was rebuilt: the old instance's editor goes first, reporting its state.
    session->window()->close();
    return false;
}

// Decides between three outcomes: raise an existing window, build a Cocoa or generic view at once,
// or ask the unit for a view controller and finish in viewControllerArrived. The policy change
// comes first, so a refusal leaves existing sessions and pending requests untouched.
void LiveAudioUnitEditorHost::presentEditor(const Request& request) {
    assert(dispatch::isMainThread());
    if (!activate(request)) {
        return;
    }
    if (raiseOrReplace(request)) {
        return;
    }
    const void* instance = request.handle->audioUnit;
    // Repeated opens of one instance share a single view request. The editor then uses the
    // handlers carried by the first request, not those of the repeat.
    if (const auto waiting = pending_.find(request.key);
        waiting != pending_.end() && waiting->second.audioUnit == instance) {
        return;  // the view already asked for will open this editor
    }
    // An entry left here belongs to another instance of this node. Removing it makes that
    // instance's view fail the token check when it arrives, also when this open takes the
    // version-2 path and adds no entry of its own.
    pending_.erase(request.key);
    if (!request.handle->viewControllerAudioUnit) {
        presentVersion2(request);
        return;
    }
    // A fresh number for each request tells apart two requests under the same key. If request 1 is
    // replaced by request 2, the view for 1 finds token 2 in pending_ and is dropped.
    const std::uint64_t token = ++nextToken_;
    pending_.insert_or_assign(request.key, PendingView{token, instance});
    // The request (and with it the handle, which may hold the last reference to the chain) moves on to the
    // main thread, so nothing of it is released on the platform's thread.
    request.handle->viewControllerAudioUnit->requestViewController(
        [weakHost = weak_from_this(), carried = std::make_shared<Request>(request), generation = generation_,
         token](std::shared_ptr<appkit::ViewController> controller) mutable {
            // The completion may run on another thread, so the controller and the request are
            // moved to the main queue before the host or its maps are touched.
            dispatch::Queue::main()->async(
                [weakHost, carried = std::move(carried), generation, token, controller = std::move(controller)] {
                    if (const auto host = weakHost.lock()) {
                        host->viewControllerArrived(*carried, generation, token, controller);
                    }
                });
        });
    // Until the view arrives no editor may be open; the policy follows the sessions.
    returnToAccessoryWhenIdle();
}

// Finishes an open begun in presentEditor. The generation and the token are checked before
// anything else, since the editors may have been closed or the request replaced while the view was
// loading.
void LiveAudioUnitEditorHost::viewControllerArrived(const Request& request, UUID requestedGeneration,
                                                    std::uint64_t token,
                                                    std::shared_ptr<appkit::ViewController> controller) {
    assert(dispatch::isMainThread());
    if (requestedGeneration != generation_) {
        return;  // every editor was closed meanwhile
    }
    const auto waiting = pending_.find(request.key);
    if (waiting == pending_.end() || waiting->second.token != token) {
        // A newer open of this node superseded the request.
        returnToAccessoryWhenIdle();
        return;
    }
    // Removed before the window is built, so a later open of this node is not mistaken for a
    // repeat of a request still waiting.
    pending_.erase(waiting);
    // Asked again because the policy may have gone back to accessory while no editor was open
    // during the wait.
    if (!activate(request)) {
        return;
    }
    // makeWindow overwrites whatever session is stored under this key, so an existing one has to
    // be raised or closed first.
    if (raiseOrReplace(request)) {
        return;
    }
    // Without a controller, the unit's Cocoa view is tried, and after that the generic one.
    if (controller) {
        makeWindow(request, std::move(controller), true);
    } else {
        presentVersion2(request);
    }
}

// Loads the unit's own Cocoa view, or builds the generic parameter view when it has none. The flag
// passed on says who leads on size: a generic view stretches with the window, while a Cocoa view
// keeps its own size and the window follows.
void LiveAudioUnitEditorHost::presentVersion2(const Request& request) {
    std::shared_ptr<appkit::View> view;
    bool resizesWithWindow = false;
    try {
        view = loadCocoaView(request.handle->audioUnit, editorViewRequestSize);
    } catch (const LiveAudioUnitEditorError& error) {
        // Only a unit without a custom view falls back to the generic one. A view that exists but
        // fails to load is reported, and no window opens.
        if (error.kind() != LiveAudioUnitEditorError::Case::noCustomView) {
            if (request.errorHandler) {
                request.errorHandler("Unable to open " + request.handle->displayName +
                                     "'s live interface: " + error.description());
            }
            // presentEditor or viewControllerArrived has already made the application regular, so
            // a failed load has to ask for the policy to go back.
            returnToAccessoryWhenIdle();
            return;
        }
        view = std::make_shared<platform::avfoundation::AUGenericView>(request.handle->audioUnit);
        resizesWithWindow = true;
    }
    auto controller = std::make_shared<appkit::ViewController>();
    controller->setView(std::move(view));
    makeWindow(request, std::move(controller), resizesWithWindow);
}

// Sizes the window, installs the view directly or inside a scroll view, then registers the session
// and shows the window. The session is stored before the window comes to the front, so a policy
// check still queued from an earlier close finds it and leaves the application regular.
void LiveAudioUnitEditorHost::makeWindow(const Request& request,
                                         std::shared_ptr<appkit::ViewController> controller,
                                         bool resizesWithWindow) {
    namespace autoresizing = appkit::autoresizing;
    const auto view = controller->view();
    // Stays empty when there is no main screen, and the layout is then worked out without a screen
    // size.
    std::optional<foundation::Size> screen;
    if (const auto main = appkit::Screen::main()) {
        screen = main->visibleFrame().size;
    }
    const auto layout = EditorWindowLayout::make(view->fittingSize(), view->frame().size,
                                                 controller->preferredContentSize(), screen, resizesWithWindow);

    const auto window = std::make_shared<appkit::Window>(
        foundation::makeRect(0, 0, layout.content.width, layout.content.height), layout.styleMask,
        appkit::BackingStore::buffered, false);
    window->setTitle(request.handle->displayName);
    window->setSubtitle(subtitleOf(*request.handle, request.key.direction()));
    window->setContentMinSize(layout.minimumContentSize);
    // The shared pointers own the window. AppKit's release on close would be one release too many.
    window->setReleasedWhenClosed(false);

    if (layout.needsScroll) {
        // The view keeps its full preferred size and the scroll view takes the window's. With a
        // preferred size of 1600 by 1200 and a content size of 1200 by 800, the rest is reached by
        // scrolling.
        view->setFrame(foundation::makeRect(0, 0, layout.preferred.width, layout.preferred.height));
        const auto scroll = std::make_shared<appkit::ScrollView>(
            foundation::makeRect(0, 0, layout.content.width, layout.content.height));
        scroll->setHasHorizontalScroller(true);
        scroll->setHasVerticalScroller(true);
        scroll->setAutohidesScrollers(true);
        scroll->setDocumentView(view);
        const auto container = std::make_shared<appkit::ViewController>();
        container->setView(scroll);
        // The plug-in's controller becomes a child, so it stays in the controller hierarchy
        // although the window's content controller is the container.
        container->addChildViewController(controller);
        window->setContentViewController(container);
    } else {
        view->setFrame(foundation::makeRect(0, 0, layout.content.width, layout.content.height));
        if (resizesWithWindow) {
            view->setAutoresizingMask(autoresizing::widthSizable | autoresizing::heightSizable);
        }
        window->setContentViewController(controller);
    }

    const auto session = std::make_shared<Session>(request.key, request.handle, window, controller,
                                                   request.stateHandler, request.errorHandler, weak_from_this());
    window->setDelegate(session);
    sessions_.insert_or_assign(request.key, session);
    // Must run before the user can change anything, since this read is what the closing state is
    // compared with.
    session->readInitialState();
    // A view that stretches gets its size from the window, and a scrolled one is meant to be
    // larger than the window. Letting either drive the window's size would work against the
    // layout.
    if (!resizesWithWindow && !layout.needsScroll) {
        session->observeFrame(view);
    }

    // The new session is already in the map, so a size of 1 means this is the only editor. It is
    // centred, and cascading from the zero point leaves it in place while giving the position for
    // the next window.
    if (sessions_.size() == 1) {
        window->center();
        cascadePoint_ = window->cascadeTopLeftFromPoint({0, 0});
    } else {
        cascadePoint_ = window->cascadeTopLeftFromPoint(cascadePoint_);
    }
    window->makeKeyAndOrderFront();
    appkit::Application::shared().activateIgnoringOtherApps(true);
}

// Takes an editor apart while its window is closing. The state is captured first, while the view
// is still installed and the session registered; the view is then detached and the delegate
// cleared before the map lets go of the session.
void LiveAudioUnitEditorHost::closeSession(const std::shared_ptr<Session>& session) {
    assert(dispatch::isMainThread());
    session->captureState();
    session->removeFrameObserver();
    if (const auto view = session->viewController()->view()) {
        view->removeFromSuperview();
    }
    session->window()->setContentViewController(nullptr);
    session->window()->setDelegate(nullptr);
    // The entry is erased only if it still holds this very session, so a newer one stored under
    // the same key survives.
    if (const auto found = sessions_.find(session->key()); found != sessions_.end() && found->second == session) {
        sessions_.erase(found);
    }
    returnToAccessoryWhenIdle();
}

// Goes back to the accessory policy once no session is left. The second look at sessions_ happens
// in a later turn of the main queue: when raiseOrReplace closes an old editor and a new window
// follows in the same turn, the queued check finds the new session and changes nothing.
void LiveAudioUnitEditorHost::returnToAccessoryWhenIdle() {
    if (!sessions_.empty()) {
        return;
    }
    dispatch::Queue::main()->async([weakHost = weak_from_this()] {
        const auto host = weakHost.lock();
        if (!host || !host->sessions_.empty()) {
            return;
        }
        auto& application = appkit::Application::shared();
        if (application.activationPolicy() != appkit::ActivationPolicy::accessory) {
            application.setActivationPolicy(appkit::ActivationPolicy::accessory);
        }
    });
}

}  // namespace brume
