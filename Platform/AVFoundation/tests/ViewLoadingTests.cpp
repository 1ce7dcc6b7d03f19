// The views a host can show for a unit: the generic view, sized by the unit's parameter count, and a
// version-2 unit's own Cocoa view, reached the way a host reaches it (property 31, the bundle, its class, an
// instance, the factory method), with every way that road can end.
#include <AVFoundation/AUGenericView.hpp>
#include <AVFoundation/CocoaViewTestFixtures.hpp>

#include <AppKit/View.hpp>
#include <AudioToolbox/AudioToolbox.hpp>
#include <Foundation/Bundle.hpp>
#include <Foundation/BundleTestControls.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

namespace appkit = platform::appkit;
namespace at = platform::audiotoolbox;
namespace av = platform::avfoundation;
namespace cf = platform::cf;
namespace foundation = platform::foundation;
using at::fourCC;

// loadCocoaView takes the host's steps in order and returns an Outcome naming the step at which it
// stopped. The table in the last test declares a component for each way to stop and compares the
// result. The other test checks the generic view's size against the parameter count. Units come
// from make and are disposed of by the test, while TearDown clears the registered bundles and
// components.
constexpr at::AudioComponentDescription viewCodes{fourCC("aufx"), fourCC("cvew"), fourCC("Test"), 0, 0};
constexpr const char* bundlePath = "/Library/Audio/Plug-Ins/Components/Echo.component/Contents/Resources/View.bundle";

class ViewLoading : public ::testing::Test {
protected:
    void TearDown() override {
        foundation::test::resetBundles();
        at::test::reset();
    }

    // The caller owns the result and must dispose of it. A failed expectation does not stop the
    // test, so the handle can then still be null.
    static at::AudioUnit make(const at::AudioComponentDescription& description) {
        at::AudioUnit unit = nullptr;
        EXPECT_EQ(at::AudioComponentInstanceNew(at::AudioComponentFindNext(nullptr, &description), &unit), 0);
        return unit;
    }
};

// How far a host gets with a unit's Cocoa view.
enum class Outcome { noCustomView, invalidCustomView, bundleUnavailable, classUnavailable, creationFailed, view };

// `view` is written only in the last step; an earlier return leaves it as it was.
Outcome loadCocoaView(at::AudioUnit unit, std::shared_ptr<appkit::View>& view) {
    namespace property = at::unitProperty;
    std::uint32_t size = 0;
    // A property too small for the fixed structure counts as no custom view, as does a missing
    // one. The case without a class name ends here.
    if (at::AudioUnitGetPropertyInfo(unit, property::cocoaUI, at::unitScope::global, 0, &size, nullptr) != 0 ||
        size < sizeof(at::AudioUnitCocoaViewInfo)) {
        return Outcome::noCustomView;
    }
    std::vector<std::uint8_t> buffer(size);
    // `size` goes in as the buffer's capacity and comes back as the bytes delivered, so it is
    // checked again: a read can yield less than the property info promised.
    if (at::AudioUnitGetProperty(unit, property::cocoaUI, at::unitScope::global, 0, buffer.data(), &size) != 0 ||
        size < sizeof(at::AudioUnitCocoaViewInfo)) {
        return Outcome::invalidCustomView;
    }
    // The data is one URL followed by the class names, so the count follows from the size: with
    // 8-byte pointers, two names give 24 / 8 = 3 references.
    std::vector<cf::TypeRef> references(size / sizeof(cf::TypeRef));
    // Copied instead of cast, since a byte buffer holds no pointer objects to read through.
    std::memcpy(references.data(), buffer.data(), references.size() * sizeof(cf::TypeRef));
    // Adopting takes over the reference that came with the property, so the URL is released on
    // each return below.
    const auto location = cf::Retained<cf::URLRef>::adopt(static_cast<cf::URLRef>(references[0]));
    const auto name = cf::stringGetUTF8(static_cast<cf::StringRef>(references[1]));
    // Starts at 1 because `location` owns entry 0. It covers the unused class names too, and runs
    // after the first name has been read out.
    for (std::size_t i = 1; i < references.size(); ++i) {
        cf::release(references[i]);
    }
    const auto bundle = foundation::Bundle::withURL(location.get());
    if (!bundle || !bundle->load()) {
        return Outcome::bundleUnavailable;
    }
    const auto type = bundle->classNamed(name);
    // Checked before an instance is made, so a class that is not an object class is turned away
    // here.
    if (!type || !type->isObjectClass()) {
        return Outcome::classUnavailable;
    }
    const auto instance = type->makeInstance();
    // Asked before the cast below, which throws std::bad_cast if the instance is not a
    // CocoaViewFactory.
    if (!instance || !instance->respondsToSelector(at::uiViewForAudioUnitSelector)) {
        return Outcome::classUnavailable;
    }
    auto& factory = dynamic_cast<at::CocoaViewFactory&>(*instance);
    // A null result and an object that is not a view both give a null pointer here, so "no result"
    // and "a non-view result" share the outcome creationFailed.
    view = std::dynamic_pointer_cast<appkit::View>(factory.uiViewForAudioUnit(unit, {900, 600}));
    return view ? Outcome::view : Outcome::creationFailed;
}

TEST_F(ViewLoading, TheGenericViewGrowsWithTheParameterCount) {
    struct Case {
        const char* name;
        at::AudioComponentDescription component;
        std::uint32_t parameters;
    };
    const Case cases[] = {
        {"gain", at::effects::gain, 1},
        {"equaliser", at::effects::equaliser, 9},
        {"output unit (no parameter list)",
         {at::componentType::output, at::componentSubType::halOutput, at::componentManufacturer::platform, 0, 0},
         0},
    };
    for (const auto& c : cases) {
        const auto unit = make(c.component);
        const auto view = std::make_shared<av::AUGenericView>(unit);
        EXPECT_EQ(view->audioUnit(), unit);
        EXPECT_EQ(view->parameterCount(), c.parameters) << c.name;
        // The width is fixed and the height is the header plus one row per parameter: nine rows
        // for the equaliser, the header alone for the output unit.
        const foundation::Size size{av::AUGenericView::width,
                                    av::AUGenericView::headerHeight + av::AUGenericView::rowHeight * c.parameters};
        EXPECT_EQ(view->frame(), (foundation::Rect{{0, 0}, size})) << c.name;
        EXPECT_EQ(view->fittingSize(), size) << c.name;
        at::AudioComponentInstanceDispose(unit);
    }
}

TEST_F(ViewLoading, EveryWayToACocoaViewEndsAsItShould) {
    using Answer = av::test::CocoaViewAnswer;
    // Handed to the "View" class alone, so calls to the other factories are not recorded.
    const auto calls = std::make_shared<av::test::CocoaViewCalls>();
    foundation::test::BundleDefinition classes;
    classes.classes = {
        {"View", av::test::cocoaViewFactoryClass({Answer::Kind::view, {{0, 0}, {600, 400}}, {}}, calls)},
        {"Nothing", av::test::cocoaViewFactoryClass({Answer::Kind::nothing, {}, {}})},
        {"NotAView", av::test::cocoaViewFactoryClass({Answer::Kind::notAView, {}, {}})},
        {"Plain", av::test::plainObjectClass()},
        {"Foreign", av::test::foreignClass()},
    };
    foundation::test::registerBundle(bundlePath, classes);
    // Has the same classes as the good bundle but is set to fail loading, so the load is the sole
    // difference.
    foundation::test::registerBundle("/tmp/Unloadable.bundle", {false, classes.classes});

    struct Case {
        const char* name;
        // Empty means a plain pass-through component without the Cocoa view property.
        std::optional<at::CocoaViewDeclaration> declaration;
        Outcome outcome;
    };
    // The last case adds a slash to the path and a second class name: the path must still find the
    // same bundle, and the first name is the one used.
    const Case cases[] = {
        {"no property", std::nullopt, Outcome::noCustomView},
        {"no class name", at::CocoaViewDeclaration{bundlePath, {}}, Outcome::noCustomView},
        {"a short read", at::CocoaViewDeclaration{bundlePath, {"View"}, 0, std::nullopt, 0, 12},
         Outcome::invalidCustomView},
        {"missing path", at::CocoaViewDeclaration{"/tmp/Missing.bundle", {"View"}}, Outcome::bundleUnavailable},
        {"failed load", at::CocoaViewDeclaration{"/tmp/Unloadable.bundle", {"View"}}, Outcome::bundleUnavailable},
        {"no such class", at::CocoaViewDeclaration{bundlePath, {"Missing"}}, Outcome::classUnavailable},
        {"not an object class", at::CocoaViewDeclaration{bundlePath, {"Foreign"}}, Outcome::classUnavailable},
        {"no selector", at::CocoaViewDeclaration{bundlePath, {"Plain"}}, Outcome::classUnavailable},
        {"no result", at::CocoaViewDeclaration{bundlePath, {"Nothing"}}, Outcome::creationFailed},
        {"a non-view result", at::CocoaViewDeclaration{bundlePath, {"NotAView"}}, Outcome::creationFailed},
        {"a view", at::CocoaViewDeclaration{bundlePath + std::string{"/"}, {"View", "Plain"}}, Outcome::view},
    };
    for (const auto& c : cases) {
        const auto registration = at::test::registerComponent(
            c.declaration ? at::test::cocoaViewRecord({viewCodes, {}}, *c.declaration)
                          : at::test::passThroughRecord({viewCodes, {}}));
        const auto unit = make(viewCodes);
        std::shared_ptr<appkit::View> view;
        EXPECT_EQ(loadCocoaView(unit, view), c.outcome) << c.name;
        if (c.outcome == Outcome::view) {
            ASSERT_NE(view, nullptr);
            EXPECT_EQ(view->frame(), (foundation::Rect{{0, 0}, {600, 400}}));
            const auto made = calls->calls();
            // One call in the whole loop: the earlier cases that name "View" end before an
            // instance is made.
            ASSERT_EQ(made.size(), 1u);
            EXPECT_EQ(made[0].unit, unit);
            // The host's preferred 900 by 600 reaches the factory, yet the view keeps its own 600
            // by 400: the size is a wish, not an order.
            EXPECT_EQ(made[0].preferredSize, (foundation::Size{900, 600}));
            EXPECT_TRUE(made[0].onMainThread);
        }
        at::AudioComponentInstanceDispose(unit);
    }
}

}  // namespace
