// Bundles from the test registry: found by location (also through a URL, whatever its trailing slash), loaded
// once, failing to load, and their classes: found, missing, not object classes, made with init.
#include <Foundation/Bundle.hpp>
#include <Foundation/BundleTestControls.hpp>

#include <CoreFoundation/URL.hpp>

#include <gtest/gtest.h>

namespace platform::foundation {
namespace {

// Exercises bundle look-up, loading and class creation against a registry that the fixture fills
// before each test and empties afterwards. Two bundles are registered: one at this path with three
// classes, and one that refuses to load. Because the registry is shared by the process, the
// clean-up is what keeps load counts and loaded flags from reaching the next test.
constexpr const char* viewBundle = "/Library/Audio/Plug-Ins/Components/Echo.component/Contents/Resources/View.bundle";

class Marker final : public Object {
public:
    // Answering to a single selector lets a test tell a Marker from a plain Object, which answers
    // to none.
    bool respondsToSelector(std::string_view selector) const override { return selector == "mark"; }
};

class Bundles : public ::testing::Test {
protected:
    void SetUp() override {
        test::BundleDefinition view;
        view.classes.emplace("EchoViewFactory", test::BundleClass{true, [] { return std::make_shared<Marker>(); }});
        // Has a working factory on purpose: a null instance can then only come from the
        // object-class flag being false.
        view.classes.emplace("EchoNative", test::BundleClass{false, [] { return std::make_shared<Marker>(); }});
        // The opposite case: an object class whose factory itself yields null.
        view.classes.emplace("EchoNoInit", test::BundleClass{true, [] { return std::shared_ptr<Object>{}; }});
        test::registerBundle(viewBundle, std::move(view));
        test::registerBundle("/tmp/Broken.bundle", {false, {}});
    }
    void TearDown() override { test::resetBundles(); }
};

TEST_F(Bundles, OnlyRegisteredLocationsHoldBundles) {
    // The added slash must vanish in normalisation, which is why bundlePath() below equals the
    // path without it.
    const auto url =
        cf::Retained<cf::URLRef>::adopt(cf::urlCreateWithFileSystemPath(std::string{viewBundle} + "/", true));
    const auto bundle = Bundle::withURL(url.get());
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->bundlePath(), viewBundle);
    EXPECT_NE(Bundle::withPath("/Library/Audio/Plug-Ins/Components/Echo.component/Contents/Resources/./View.bundle"),
              nullptr);
    EXPECT_EQ(Bundle::withPath("/Library/Audio/Plug-Ins/Components/Missing.bundle"), nullptr);
    EXPECT_EQ(Bundle::withPath(""), nullptr);
    EXPECT_EQ(Bundle::withURL(nullptr), nullptr);
    test::unregisterBundle(viewBundle);
    EXPECT_EQ(Bundle::withPath(viewBundle), nullptr);
    // The object outlives the registration but holds only a path, so its next load() finds no
    // entry.
    EXPECT_FALSE(bundle->load()) << "a bundle whose code went away";
}

TEST_F(Bundles, ABundleLoadsOnceAndABrokenOneNever) {
    const auto bundle = Bundle::withPath(viewBundle);
    EXPECT_FALSE(bundle->isLoaded());
    EXPECT_TRUE(bundle->load());
    EXPECT_TRUE(bundle->load());
    // A second object for the same path sees the flag set through the first, since both read one
    // registry entry.
    EXPECT_TRUE(Bundle::withPath(viewBundle)->isLoaded()) << "loading is per bundle, not per object";
    EXPECT_EQ(test::bundleLoads(viewBundle), 1u);

    const auto broken = Bundle::withPath("/tmp/Broken.bundle");
    ASSERT_NE(broken, nullptr);
    EXPECT_FALSE(broken->load());
    EXPECT_FALSE(broken->isLoaded());
    // classNamed() gives up when loading fails, before any name is compared.
    EXPECT_EQ(broken->classNamed("Anything"), nullptr);
    EXPECT_EQ(test::bundleLoads("/tmp/Broken.bundle"), 0u);
}

TEST_F(Bundles, ClassesAreLookedUpByNameAfterLoading) {
    const auto bundle = Bundle::withPath(viewBundle);
    const auto factory = bundle->classNamed("EchoViewFactory");
    // No load() call came before this, so the flag can only have been set by classNamed().
    EXPECT_TRUE(bundle->isLoaded()) << "asking for a class loads the bundle";
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->name(), "EchoViewFactory");
    EXPECT_TRUE(factory->isObjectClass());
    const auto instance = factory->makeInstance();
    ASSERT_NE(instance, nullptr);
    EXPECT_TRUE(instance->respondsToSelector("mark"));
    EXPECT_FALSE(instance->respondsToSelector("uiViewForAudioUnit:withSize:"));

    const auto native = bundle->classNamed("EchoNative");
    ASSERT_NE(native, nullptr);
    EXPECT_FALSE(native->isObjectClass());
    EXPECT_EQ(native->makeInstance(), nullptr) << "no init for a class outside the object hierarchy";
    EXPECT_EQ(bundle->classNamed("EchoNoInit")->makeInstance(), nullptr);
    // One letter short of a registered name: only exact matches count.
    EXPECT_EQ(bundle->classNamed("EchoViewFactor"), nullptr);
    EXPECT_FALSE(std::make_shared<Object>()->respondsToSelector("mark"));
}

}  // namespace
}  // namespace platform::foundation
