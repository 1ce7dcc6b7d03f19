// Bundle classes for tests of a host's Cocoa-view loading (register them with
// foundation::test::registerBundle): a view factory that answers a view, nothing, or an object that is no
// view; an object class without the factory method; and a class that is not an object class. A factory
// records every call it gets.
#pragma once

#include <AudioToolbox/Types.hpp>

#include <Foundation/BundleTestControls.hpp>
#include <Foundation/Geometry.hpp>

#include <memory>
#include <mutex>
#include <vector>

namespace platform::avfoundation::test {

struct CocoaViewAnswer {
    enum class Kind { view, nothing, notAView };
    Kind kind = Kind::view;
    // For a view: its frame and fitting size.
    foundation::Rect frame{{0, 0}, {600, 400}};
    foundation::Size fittingSize;
};

// The calls the factories made from one class got. Any thread.
class CocoaViewCalls {
public:
    struct Call {
        audiotoolbox::AudioUnit unit;
        foundation::Size preferredSize;
        bool onMainThread;
    };
    void record(const Call& call);
    std::vector<Call> calls() const;

private:
    mutable std::mutex lock_;
    std::vector<Call> calls_;
};

foundation::test::BundleClass cocoaViewFactoryClass(CocoaViewAnswer answer,
                                                    std::shared_ptr<CocoaViewCalls> calls = nullptr);
// An object class whose instances do not respond to the factory method.
foundation::test::BundleClass plainObjectClass();
// A class that does not descend from the root object class.
foundation::test::BundleClass foreignClass();

}  // namespace platform::avfoundation::test
