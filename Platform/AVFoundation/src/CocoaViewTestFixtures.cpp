// The Cocoa-view bundle classes for tests.
#include <AVFoundation/CocoaViewTestFixtures.hpp>

#include <AppKit/View.hpp>

#include <AudioToolbox/CocoaUI.hpp>

#include <Dispatch/Queue.hpp>

namespace platform::avfoundation::test {

namespace {

// Builds the bundle classes a host is tested against, each a flag saying whether it descends from
// the root object class, paired with a closure that makes an instance. A factory instance records
// the call first and then gives its preset answer, so calls answered with nothing are logged too.
class Factory final : public audiotoolbox::CocoaViewFactory {
public:
    Factory(CocoaViewAnswer answer, std::shared_ptr<CocoaViewCalls> calls)
        : answer_(answer), calls_(std::move(calls)) {}

    std::shared_ptr<foundation::Object> uiViewForAudioUnit(audiotoolbox::AudioUnit unit,
                                                           foundation::Size preferredSize) override {
        if (calls_) {
            calls_->record({unit, preferredSize, dispatch::isMainThread()});
        }
        switch (answer_.kind) {
        case CocoaViewAnswer::Kind::view: {
            // The preferred size is recorded but does not shape the view, which takes its frame
            // and fitting size from the answer.
            auto view = std::make_shared<appkit::View>(answer_.frame);
            view->setFittingSize(answer_.fittingSize);
            return view;
        }
        case CocoaViewAnswer::Kind::notAView:
            // Not null, so a host that checks only for null would take it for a view.
            return std::make_shared<foundation::Object>();
        case CocoaViewAnswer::Kind::nothing:
            break;
        }
        return nullptr;
    }

private:
    const CocoaViewAnswer answer_;
    const std::shared_ptr<CocoaViewCalls> calls_;
};

}  // namespace

void CocoaViewCalls::record(const Call& call) {
    const std::lock_guard guard{lock_};
    calls_.push_back(call);
}

std::vector<CocoaViewCalls::Call> CocoaViewCalls::calls() const {
    const std::lock_guard guard{lock_};
    // Returns a copy made under the lock, so the caller can go through it while factories keep
    // recording.
    return calls_;
}

foundation::test::BundleClass cocoaViewFactoryClass(CocoaViewAnswer answer, std::shared_ptr<CocoaViewCalls> calls) {
    // Each instance copies the answer but shares the one log, so calls to several instances add up
    // there.
    return {true, [answer, calls] { return std::make_shared<Factory>(answer, calls); }};
}

foundation::test::BundleClass plainObjectClass() {
    return {true, [] { return std::make_shared<foundation::Object>(); }};
}

foundation::test::BundleClass foreignClass() {
    // Makes the same object as the plain class; only the false flag tells the two apart.
    return {false, [] { return std::make_shared<foundation::Object>(); }};
}

}  // namespace platform::avfoundation::test
