// Editor sessions and their windows: what opens for each kind of plug-in view, how windows are titled, sized
// and placed, raising versus replacing, closing all, the activation policy around the sessions, and the
// state each session reports when its window closes.
#include "EditorTestSupport.hpp"

#include <AVFoundation/AUGenericView.hpp>
#include <AVFoundation/CocoaViewTestFixtures.hpp>
#include <AppKit/ScrollView.hpp>

#include <Hosting/LiveAudioUnitEditorViews.hpp>

#include <algorithm>

namespace {

using namespace editortest;
using Policy = appkit::ActivationPolicy;

// The path is the key that ties a registered bundle to the records naming it: registerViewBundle
// stores the bundle under it and cocoaRecord declares it by default.
constexpr const char* viewBundle = "/Library/Audio/Plug-Ins/Components/Echo.component/Contents/Resources/View.bundle";

// A bundle with one view factory class "View" answering a view of `frame` and `fitting` size.
void registerViewBundle(foundation::Rect frame, foundation::Size fitting = {}) {
    using Answer = av::test::CocoaViewAnswer;
    // Only "View" answers with a view. "Nothing" is a factory that makes none and "Plain" has no
    // factory method; both are there for the failure cases further down.
    foundation::test::BundleDefinition bundle;
    bundle.classes = {
        {"View", av::test::cocoaViewFactoryClass({Answer::Kind::view, frame, fitting})},
        {"Nothing", av::test::cocoaViewFactoryClass({Answer::Kind::nothing, {}, {}})},
        {"Plain", av::test::plainObjectClass()},
    };
    foundation::test::registerBundle(viewBundle, bundle);
}

// The default declaration names viewBundle and its class "View", so a test that relies on it also
// calls registerViewBundle before it opens the editor.
at::ComponentRecord cocoaRecord(std::uint32_t subtype, at::CocoaViewDeclaration declaration = {viewBundle, {"View"}}) {
    return at::test::cocoaViewRecord({editorCodes(subtype), {}}, std::move(declaration));
}

// The record is a pass-through unit in which only the view controller request differs. The request
// settles whether a controller comes at once, after a delay, not at all, or is answered with none.
at::ComponentRecord version3Record(std::uint32_t subtype, at::ViewControllerRequest request) {
    auto record = at::test::passThroughRecord({editorCodes(subtype), {}});
    record.viewController = request;
    return record;
}

class EditorSessions : public EditorTest {};

TEST_F(EditorSessions, EachKindOfViewGetsItsWindow) {
    registerViewBundle({{0, 0}, {600, 400}});
    const auto generic = at::test::registerComponent(at::test::passThroughRecord({editorCodes(fourCC("gen ")), {}}));
    const auto custom = at::test::registerComponent(cocoaRecord(fourCC("cus ")));
    const auto version3 =
        at::test::registerComponent(version3Record(fourCC("v3  "), at::ViewControllerRequest::immediate(600, 400)));
    const auto fallback =
        at::test::registerComponent(version3Record(fourCC("v3fb"), at::ViewControllerRequest::noController()));
    // This record has both a bundle and a refused controller, whereas v3fb above has the refusal
    // alone. The pair shows the order of fallback: the controller first, then the bundle's view,
    // then the generic view.
    auto customFallbackRecord = cocoaRecord(fourCC("v3cv"));
    customFallbackRecord.viewController = at::ViewControllerRequest::noController();
    const auto customFallback = at::test::registerComponent(std::move(customFallbackRecord));

    // A style of 15 is 7 plus 8, the AppKit bit for a resizable window. Custom Cocoa views get 7
    // and keep a fixed frame; generic and version-3 views can be resized by the user.
    struct Case {
        const char* name;
        std::uint32_t subtype;
        bool version3;
        std::uint64_t style;
        foundation::Size content;
        bool genericView;
    };
    // The expected generic height is the header plus a single parameter row for these pass-through
    // units.
    const double genericHeight = av::AUGenericView::headerHeight + av::AUGenericView::rowHeight;
    const Case cases[] = {
        {"generic view", fourCC("gen "), false, 15, {av::AUGenericView::width, genericHeight}, true},
        {"custom Cocoa view", fourCC("cus "), false, 7, {600, 400}, false},
        {"version-3 controller", fourCC("v3  "), true, 15, {600, 400}, false},
        {"version 3 without a controller: the bundle's view", fourCC("v3cv"), true, 7, {600, 400}, false},
        {"version 3 without a controller or a bundle: the generic view", fourCC("v3fb"), true, 15,
         {av::AUGenericView::width, genericHeight}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plugin = makePlugin(editorCodes(c.subtype), c.version3);
        // open only queues the work, so nothing can be checked until settle has run it. The window
        // is closed at the end of the pass because the next case again expects exactly one.
        open(plugin, UUID());
        settle();
        const auto shown = windows();
        ASSERT_EQ(shown.size(), 1u);
        const auto& window = shown.front();
        EXPECT_EQ(window->styleMask(), c.style);
        EXPECT_EQ(window->contentLayoutRect().size, c.content);
        EXPECT_EQ(window->title(), "Echo");
        EXPECT_EQ(window->subtitle(), "Desk Speakers \u00B7 Output");
        EXPECT_EQ(window->backingType(), appkit::BackingStore::buffered);
        EXPECT_FALSE(window->isReleasedWhenClosed());
        EXPECT_TRUE(window->isKeyWindow());
        const auto view = window->contentView();
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(dynamic_cast<av::AUGenericView*>(view.get()) != nullptr, c.genericView);
        // A resizable window needs content that follows it: 0x12 is 2 for flexible width plus 16
        // for flexible height. In the fixed windows the view keeps its own size, so its mask is 0.
        EXPECT_EQ(view->autoresizingMask(), c.style == 15 ? 0x12u : 0u);
        EXPECT_TRUE(reports.errors.empty());
        window->close();
        settle();
    }
    EXPECT_EQ(policy(), Policy::accessory);
}

TEST_F(EditorSessions, TheSubtitleNamesTheDeviceAndTheCapitalisedDirection) {
    const auto component = at::test::registerComponent(at::test::passThroughRecord({editorCodes(fourCC("gen ")), {}}));
    // The last two arguments are the plug-in's name, which becomes the title, and the device's
    // name, which starts the subtitle.
    const auto plugin = makePlugin(editorCodes(fourCC("gen ")), false, "Room", "USB Microphone");
    open(plugin, UUID(), AudioDirection::input);
    settle();
    ASSERT_EQ(windows().size(), 1u);
    EXPECT_EQ(windows().front()->title(), "Room");
    EXPECT_EQ(windows().front()->subtitle(), "USB Microphone \u00B7 Input");
}

TEST_F(EditorSessions, ALargeViewScrollsInsideTheLargestWindowTheScreenAllows) {
    registerViewBundle({{0, 0}, {2000, 1200}});
    const auto component = at::test::registerComponent(cocoaRecord(fourCC("big ")));
    const auto plugin = makePlugin(editorCodes(fourCC("big ")));
    open(plugin, UUID());
    settle();
    ASSERT_EQ(windows().size(), 1u);
    const auto window = windows().front();
    // The same kind of view gets style 7 when it fits. At 2000 by 1200 it exceeds the 1360 by 800
    // limit both ways, so it is put in a scroll view and its window becomes resizable, with a
    // minimum of its own.
    EXPECT_EQ(window->styleMask(), 15u);
    EXPECT_EQ(window->contentLayoutRect().size, (foundation::Size{1360, 800}));
    EXPECT_EQ(window->contentMinSize(), (foundation::Size{420, 300}));
    const auto scroll = std::dynamic_pointer_cast<appkit::ScrollView>(window->contentView());
    ASSERT_NE(scroll, nullptr);
    EXPECT_TRUE(scroll->hasHorizontalScroller());
    EXPECT_TRUE(scroll->hasVerticalScroller());
    EXPECT_TRUE(scroll->autohidesScrollers());
    ASSERT_NE(scroll->documentView(), nullptr);
    EXPECT_EQ(scroll->documentView()->frame(), foundation::makeRect(0, 0, 2000, 1200));
    // The scroll view only wraps the plug-in's view. The controller owning that view is a child of
    // the window's content controller, so the child's view must be the document view and not the
    // scroll view.
    const auto container = window->contentViewController();
    ASSERT_EQ(container->childViewControllers().size(), 1u);
    EXPECT_EQ(container->childViewControllers().front()->view(), scroll->documentView());

    // Scrolled views do not drive the window's size.
    scroll->documentView()->setFrameSize({2100, 1300});
    settle();
    EXPECT_EQ(window->contentLayoutRect().size, (foundation::Size{1360, 800}));
}

TEST_F(EditorSessions, AFixedCustomViewDrivesItsWindowsSizeUntilTheWindowCloses) {
    registerViewBundle({{0, 0}, {300, 200}});
    const auto component = at::test::registerComponent(cocoaRecord(fourCC("cus ")));
    const auto plugin = makePlugin(editorCodes(fourCC("cus ")));
    open(plugin, UUID());
    settle();
    ASSERT_EQ(windows().size(), 1u);
    const auto window = windows().front();
    // For an unscrolled view the minimum content size is the view's own size, here 300 by 200,
    // which is below the 420 by 300 used for scrolled ones.
    EXPECT_EQ(window->contentMinSize(), (foundation::Size{300, 200}));
    const auto view = window->contentView();
    // AppKit posts a frame change only for views with this flag set. Without it the window would
    // not learn of the resize to 640 by 480 below.
    EXPECT_TRUE(view->postsFrameChangedNotifications());

    view->setFrameSize({640, 480});
    settle();
    EXPECT_EQ(window->contentLayoutRect().size, (foundation::Size{640, 480}));

    window->close();
    settle();
    // Closing must end the observation. The window is still held here, so a leftover observer
    // would show up as a content size of 700 by 500 instead of 640 by 480.
    view->setFrameSize({700, 500});
    settle();
    EXPECT_EQ(window->contentLayoutRect().size, (foundation::Size{640, 480}));
}

TEST_F(EditorSessions, TheFirstWindowIsCentredTheNextCascadeAndAfterAllClosedTheNextIsCentredAgain) {
    const auto component = at::test::registerComponent(at::test::passThroughRecord({editorCodes(fourCC("gen ")), {}}));
    const auto first = makePlugin(editorCodes(fourCC("gen ")));
    const auto second = makePlugin(editorCodes(fourCC("gen ")));
    const auto third = makePlugin(editorCodes(fourCC("gen ")));
    // The screen is 1440 by 900, and the whole frame is centred, title bar included. A frame 640
    // wide, for example, starts at x = (1440 - 640) / 2 = 400.
    const auto centredFrame = [](const appkit::Window& window) {
        const auto size = window.frame().size;
        return foundation::Point{(1440 - size.width) / 2, (900 - size.height) / 2};
    };

    open(first, UUID());
    settle();
    const auto a = windows().front();
    EXPECT_EQ(a->frame().origin, centredFrame(*a));
    open(second, UUID());
    settle();
    const auto b = windows().front();
    ASSERT_NE(a, b);
    // Each cascade step goes 20 points right and 20 down. The y axis points up, so the comparison
    // uses the top edge, maxY, which falls by 20; this also holds if window heights differ. The
    // third window thus sits 40 points from the first.
    EXPECT_EQ(b->frame().minX(), a->frame().minX() + 20);
    EXPECT_EQ(b->frame().maxY(), a->frame().maxY() - 20);
    open(third, UUID());
    settle();
    const auto c = windows().front();
    EXPECT_EQ(c->frame().minX(), b->frame().minX() + 20);
    EXPECT_EQ(c->frame().maxY(), b->frame().maxY() - 20);

    host->closeAll();
    settle();
    EXPECT_TRUE(windows().empty());
    // With no editor left the cascade starts over. Had it carried on, this window would be offset
    // from the position of the last one closed.
    open(first, UUID());
    settle();
    EXPECT_EQ(windows().front()->frame().origin, centredFrame(*windows().front()));
}

TEST_F(EditorSessions, ReopeningRaisesTheSameInstanceAndReplacesARebuiltOne) {
    const auto source = std::make_shared<at::test::StateSource>();
    const auto one = cf::Retained<cf::DictionaryRef>::adopt(cf::dictionaryCreate({{"gain", cf::booleanTrue()}}));
    const auto two = cf::Retained<cf::DictionaryRef>::adopt(cf::dictionaryCreate({{"gain", cf::booleanFalse()}}));
    source->setState(one.get());
    const auto component = at::test::registerComponent(at::test::stateRecord({editorCodes(fourCC("stat")), {}}, source));
    const auto node = UUID();
    const auto before = makePlugin(editorCodes(fourCC("stat")));
    open(before, node);
    settle();
    ASSERT_EQ(windows().size(), 1u);
    const auto first = windows().front();
    // The count is taken after the first open, so the reopening has to add exactly one activation:
    // raising brings the application forward again without building a new window.
    const auto activations = appkit::test::activations().count;

    open(before, node);
    settle();
    EXPECT_EQ(windows(), (std::vector{first}));
    EXPECT_EQ(appkit::test::activations().count, activations + 1);
    // Raising does not close the window, so no state is compared or reported.
    EXPECT_TRUE(reports.states.empty());

    // The chain was rebuilt: the old editor reports its changed state and makes way.
    source->setState(two.get());
    // The node and component codes are unchanged and only the instance is new. That alone turns
    // the second open from a raise into a replacement.
    const auto after = makePlugin(editorCodes(fourCC("stat")));
    open(after, node);
    settle();
    ASSERT_EQ(windows().size(), 1u);
    EXPECT_NE(windows().front(), first);
    EXPECT_FALSE(first->isVisible());
    ASSERT_EQ(reports.states.size(), 1u);
    // The report carries the node's id, which is the same for the old and the new instance, so the
    // state read from the old editor can be stored for the rebuilt node.
    EXPECT_EQ(std::get<1>(reports.states[0]), node);
    // Closing the old editor must not drop the application to accessory, because its replacement
    // is already open.
    EXPECT_EQ(policy(), Policy::regular);
}

TEST_F(EditorSessions, CloseAllClosesEveryEditorReportsChangedStatesAndDropsALateVersion3View) {
    const auto source = std::make_shared<at::test::StateSource>();
    const auto before = cf::Retained<cf::DictionaryRef>::adopt(cf::dictionaryCreate({{"mix", cf::booleanTrue()}}));
    const auto after = cf::Retained<cf::DictionaryRef>::adopt(cf::dictionaryCreate({{"mix", cf::booleanFalse()}}));
    source->setState(before.get());
    const auto stateful = at::test::registerComponent(at::test::stateRecord({editorCodes(fourCC("stat")), {}}, source));
    const auto plain = at::test::registerComponent(at::test::passThroughRecord({editorCodes(fourCC("gen ")), {}}));
    const auto late =
        at::test::registerComponent(version3Record(fourCC("late"), at::ViewControllerRequest::after(1s)));
    const auto a = makePlugin(editorCodes(fourCC("stat")));
    const auto b = makePlugin(editorCodes(fourCC("stat")));
    const auto c = makePlugin(editorCodes(fourCC("gen ")));
    const auto v3 = makePlugin(editorCodes(fourCC("late")), true);
    const UUID nodes[] = {UUID(), UUID(), UUID()};
    open(a, nodes[0]);
    open(b, nodes[1], AudioDirection::input);
    open(c, nodes[2]);
    settle();
    ASSERT_EQ(windows().size(), 3u);
    // settle runs the queued work but does not reach the one-second timer, so this request is
    // still waiting for its view when closeAll is called.
    open(v3, UUID());
    settle();

    // Both stateful units read from this one source, so a single change after opening makes two
    // reports. The pass-through editor adds none, hence two states for three windows.
    source->setState(after.get());
    host->closeAll();
    settle();
    EXPECT_TRUE(windows().empty());
    ASSERT_EQ(reports.states.size(), 2u);
    // The order in which closeAll visits the editors is not fixed by this test, so the nodes are
    // searched for and not compared by position.
    std::vector<UUID> reported{std::get<1>(reports.states[0]), std::get<1>(reports.states[1])};
    EXPECT_NE(std::find(reported.begin(), reported.end(), nodes[0]), reported.end());
    EXPECT_NE(std::find(reported.begin(), reported.end(), nodes[1]), reported.end());
    EXPECT_EQ(policy(), Policy::accessory);

    // Two seconds take the clock past the moment the late view arrives. It must be dropped
    // silently: no window, no return to the regular policy and no error.
    dispatch::VirtualTime::advance(2s);
    EXPECT_TRUE(windows().empty());
    EXPECT_EQ(policy(), Policy::accessory);
    EXPECT_TRUE(reports.errors.empty());
}

TEST_F(EditorSessions, ThePolicyIsRegularFromTheFirstEditorUntilAMainQueueTurnAfterTheLast) {
    const auto component = at::test::registerComponent(at::test::passThroughRecord({editorCodes(fourCC("gen ")), {}}));
    const auto a = makePlugin(editorCodes(fourCC("gen ")));
    const auto b = makePlugin(editorCodes(fourCC("gen ")));
    open(a, UUID());
    settle();
    EXPECT_EQ(policyChanges(), (std::vector{Policy::regular}));

    // An editor opened before the queued return runs keeps the application regular.
    open(b, UUID());
    // The new open is already queued when the only window closes, and the return to accessory is
    // queued behind it. When that return runs it finds an editor and leaves the policy alone.
    windows().front()->close();
    EXPECT_EQ(policy(), Policy::regular);
    settle();
    EXPECT_EQ(windows().size(), 1u);
    // The list of changes is compared, not just the current policy, so a brief switch to accessory
    // and back would be caught.
    EXPECT_EQ(policyChanges(), (std::vector{Policy::regular}));

    windows().front()->close();
    // Checked before settle: the close itself does not change the policy, the later main-queue
    // turn does.
    EXPECT_EQ(policy(), Policy::regular);
    settle();
    EXPECT_EQ(policyChanges(), (std::vector{Policy::regular, Policy::accessory}));
}

TEST_F(EditorSessions, ARefusedActivationOpensNothing) {
    const auto component = at::test::registerComponent(at::test::passThroughRecord({editorCodes(fourCC("gen ")), {}}));
    const auto plugin = makePlugin(editorCodes(fourCC("gen ")));
    appkit::test::refuseActivationPolicy(true);
    open(plugin, UUID());
    settle();
    EXPECT_TRUE(windows().empty());
    // The message stands alone, without the "Unable to open Echo's live interface" prefix that
    // failures of the view step carry.
    EXPECT_EQ(reports.errors,
              (std::vector<std::string>{"Unable to activate the Audio Unit editor host for plug-in dialogs."}));
}

TEST_F(EditorSessions, TheApplicationReturnsToAccessoryWheneverNoEditorIsLeft) {
    const auto missing = at::test::registerComponent(
        cocoaRecord(fourCC("miss"), {"/tmp/Missing.bundle", {"View"}}));
    const auto never =
        at::test::registerComponent(version3Record(fourCC("nevr"), at::ViewControllerRequest::never()));

    // A failed view step.
    const auto failing = makePlugin(editorCodes(fourCC("miss")));
    open(failing, UUID());
    settle();
    EXPECT_EQ(reports.errors, (std::vector<std::string>{"Unable to open Echo's live interface: The Audio Unit's "
                                                        "custom-interface bundle could not be loaded."}));
    // Activation comes before the view step, so even an open that fails goes through regular and
    // has to be undone.
    EXPECT_EQ(policyChanges(), (std::vector{Policy::regular, Policy::accessory}));

    // A version-3 view that never arrives.
    const auto silent = makePlugin(editorCodes(fourCC("nevr")), true);
    open(silent, UUID());
    settle();
    EXPECT_TRUE(windows().empty());
    // The request is still outstanding here. A pending view does not count as an editor, so it
    // does not hold the application in the regular policy.
    EXPECT_EQ(policy(), Policy::accessory);

    // Closing all with nothing open.
    appkit::Application::shared().setActivationPolicy(Policy::regular);
    host->closeAll();
    settle();
    EXPECT_EQ(policy(), Policy::accessory);
}

TEST_F(EditorSessions, AVersion3ViewArrivingAfterTheReturnActivatesAgainBeforeItsWindowOpens) {
    const auto late =
        at::test::registerComponent(version3Record(fourCC("late"), at::ViewControllerRequest::after(1s)));
    const auto first = makePlugin(editorCodes(fourCC("late")), true);
    open(first, UUID());
    settle();
    // Opening activated the application, but it went back to accessory while the view was on its
    // way. The arrival one second later must therefore activate again before showing the window.
    EXPECT_EQ(policy(), Policy::accessory);
    dispatch::VirtualTime::advance(1s);
    ASSERT_EQ(windows().size(), 1u);
    EXPECT_EQ(policy(), Policy::regular);
    windows().front()->close();
    settle();

    const auto second = makePlugin(editorCodes(fourCC("late")), true);
    open(second, UUID());
    settle();
    // The refusal is set only after the first activation has gone through, so it hits the second
    // one, made when the view arrives. The failure is reported and no window opens.
    appkit::test::refuseActivationPolicy(true);
    dispatch::VirtualTime::advance(1s);
    EXPECT_TRUE(windows().empty());
    EXPECT_EQ(reports.errors,
              (std::vector<std::string>{"Unable to activate the Audio Unit editor host for plug-in dialogs."}));
}

TEST_F(EditorSessions, ASecondOpenBeforeTheVersion3ViewArrivesJoinsOrSupersedesTheRequest) {
    const auto source = std::make_shared<at::test::StateSource>();
    const auto state = cf::Retained<cf::DictionaryRef>::adopt(cf::dictionaryCreate({{"mix", cf::booleanTrue()}}));
    source->setState(state.get());
    auto record = at::test::stateRecord({editorCodes(fourCC("late")), {}}, source);
    record.viewController = at::ViewControllerRequest::after(1s);
    const auto component = at::test::registerComponent(std::move(record));
    const auto node = UUID();

    // The same instance twice: one window.
    const auto plugin = makePlugin(editorCodes(fourCC("late")), true);
    open(plugin, node);
    open(plugin, node);
    settle();
    dispatch::VirtualTime::advance(1s);
    ASSERT_EQ(windows().size(), 1u);
    host->closeAll();
    settle();
    // The state has not changed since the window opened, so closing it reports nothing and the
    // second half starts with no reports.
    EXPECT_EQ(reports.states.size(), 0u);

    // A rebuilt chain's instance supersedes the older request, whose view never opens a window, also when
    // it arrives after the newer one.
    const auto older = makePlugin(editorCodes(fourCC("late")), true);
    open(older, node);
    settle();
    // Counting from the older request, its view is due at 1000 ms. The newer request is made at
    // 500 ms and is due at 1500 ms. Advancing by 600 ms reaches 1100 ms, between the two; the
    // final second reaches 2100 ms.
    dispatch::VirtualTime::advance(500ms);
    const auto newer = makePlugin(editorCodes(fourCC("late")), true);
    open(newer, node);
    settle();
    dispatch::VirtualTime::advance(600ms);  // the older view arrives
    EXPECT_TRUE(windows().empty());
    dispatch::VirtualTime::advance(1s);
    ASSERT_EQ(windows().size(), 1u);
    const auto window = windows().front();
    // The open editor is the newer instance's: reopening it raises this window.
    open(newer, node);
    settle();
    EXPECT_EQ(windows(), (std::vector{window}));
    EXPECT_TRUE(reports.errors.empty());
}

TEST_F(EditorSessions, AStrayCloseOfAnOldSessionLeavesTheNewerSessionsEntry) {
    const auto component = at::test::registerComponent(at::test::passThroughRecord({editorCodes(fourCC("gen ")), {}}));
    const auto node = UUID();
    const auto before = makePlugin(editorCodes(fourCC("gen ")));
    open(before, node);
    settle();
    const auto oldWindow = windows().front();
    // The old window and its delegate are kept so that a close notification can be sent to the old
    // session by hand once the newer one has taken over its node.
    const auto oldSession = oldWindow->delegate();
    ASSERT_NE(oldSession, nullptr);

    const auto after = makePlugin(editorCodes(fourCC("gen ")));
    open(after, node);
    settle();
    ASSERT_EQ(windows().size(), 1u);
    const auto newWindow = windows().front();

    // Both sessions belong to the same node. If the old one removed the entry by node alone, the
    // newer editor would be forgotten, the policy would fall to accessory and the next open would
    // make a second window.
    oldSession->windowWillClose(*oldWindow);
    settle();
    EXPECT_EQ(policy(), Policy::regular);
    open(after, node);
    settle();
    EXPECT_EQ(windows(), (std::vector{newWindow}));
    // closeAll goes by the host's entries, so the newer window closing here is further proof that
    // its entry survived.
    host->closeAll();
    settle();
    EXPECT_TRUE(windows().empty());
    EXPECT_EQ(policy(), Policy::accessory);
}

TEST_F(EditorSessions, CocoaViewFailuresEndInTheirTextsAndAMissingViewInTheGenericOne) {
    registerViewBundle({{0, 0}, {600, 400}});
    // This bundle is registered but refuses to load, while /tmp/Missing.bundle is not registered
    // at all. Both must end in the same text.
    foundation::test::registerBundle("/tmp/Unloadable.bundle", {false, {}});
    const std::string prefix = "Unable to open Echo's live interface: ";
    struct Case {
        const char* name;
        at::CocoaViewDeclaration declaration;
        // Empty: the generic view opens without a failure.
        std::string error;
    };
    // After the class list come, in order, the status of the property info call, the size it
    // reports, the status of the read and the size read. Trouble at the info stage means the unit
    // offers no custom view, so the generic one opens; trouble from the read onwards is an error.
    const Case cases[] = {
        {"failing property info", {viewBundle, {"View"}, at::status::invalidProperty}, ""},
        {"record under 16 bytes", {viewBundle, {"View"}, 0, 12}, ""},
        {"short read", {viewBundle, {"View"}, 0, std::nullopt, 0, 12},
         "The Audio Unit returned invalid custom-interface metadata."},
        {"failing read", {viewBundle, {"View"}, 0, std::nullopt, at::status::invalidProperty},
         "The Audio Unit returned invalid custom-interface metadata."},
        {"missing bundle", {"/tmp/Missing.bundle", {"View"}},
         "The Audio Unit's custom-interface bundle could not be loaded."},
        {"bundle that does not load", {"/tmp/Unloadable.bundle", {"View"}},
         "The Audio Unit's custom-interface bundle could not be loaded."},
        {"missing class", {viewBundle, {"Gone"}},
         "The Audio Unit's custom-interface class Gone could not be loaded."},
        {"no factory method", {viewBundle, {"Plain"}},
         "The Audio Unit's custom-interface class Plain could not be loaded."},
        {"no view made", {viewBundle, {"Nothing"}}, "The Audio Unit did not create its custom interface."},
    };
    // The counter is raised before use, so the first case registers cv01 and the ninth cv09. A
    // subtype of its own keeps a case from finding the component of an earlier one.
    std::uint32_t subtype = fourCC("cv00");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, since the errors are compared as a whole list with one entry.
        reports = {};
        const auto component = at::test::registerComponent(cocoaRecord(++subtype, c.declaration));
        const auto plugin = makePlugin(editorCodes(subtype));
        open(plugin, UUID());
        settle();
        if (c.error.empty()) {
            ASSERT_EQ(windows().size(), 1u);
            EXPECT_NE(dynamic_cast<av::AUGenericView*>(windows().front()->contentView().get()), nullptr);
            EXPECT_TRUE(reports.errors.empty());
            windows().front()->close();
            settle();
        } else {
            EXPECT_TRUE(windows().empty());
            EXPECT_EQ(reports.errors, (std::vector{prefix + c.error}));
        }
    }
}

TEST_F(EditorSessions, AWindowReportsOnlyAStateThatChangedSinceItOpened) {
    const auto source = std::make_shared<at::test::StateSource>();
    const auto one = cf::Retained<cf::DictionaryRef>::adopt(cf::dictionaryCreate({{"mix", cf::booleanTrue()}}));
    const auto two = cf::Retained<cf::DictionaryRef>::adopt(cf::dictionaryCreate({{"mix", cf::booleanFalse()}}));
    const auto component = at::test::registerComponent(at::test::stateRecord({editorCodes(fourCC("stat")), {}}, source));
    const auto plugin = makePlugin(editorCodes(fourCC("stat")));
    const auto node = UUID();

    // Unchanged: nothing.
    source->setState(one.get());
    open(plugin, node, AudioDirection::input);
    settle();
    windows().front()->close();
    settle();
    EXPECT_TRUE(reports.states.empty());

    // Changed: once, at close, as the unit's document.
    open(plugin, node, AudioDirection::input);
    settle();
    source->setState(two.get());
    // The change alone reports nothing; the state is compared with the one read at opening only
    // when the window closes.
    EXPECT_TRUE(reports.states.empty());
    windows().front()->close();
    settle();
    ASSERT_EQ(reports.states.size(), 1u);
    EXPECT_EQ(std::get<0>(reports.states[0]), AudioDirection::input);
    EXPECT_EQ(std::get<1>(reports.states[0]), node);
    EXPECT_EQ(std::get<2>(reports.states[0]), brume::readState(plugin.unit()));

    // Unreadable at open: the first readable state at close is reported.
    source->setFailure(-10879);
    // The read at opening fails, so there is no earlier state to compare with. The source still
    // holds the state reported before, yet it is reported again at close and the count goes from
    // one to two.
    open(plugin, node);
    settle();
    source->setFailure(0);
    windows().front()->close();
    settle();
    EXPECT_EQ(reports.states.size(), 2u);

    // Unreadable at close: the bare text, and the window closes regardless.
    open(plugin, node);
    settle();
    // The failure is set after the window has opened, so this time the opening state was read and
    // only the read at close fails.
    source->setFailure(-10879);
    windows().front()->close();
    settle();
    EXPECT_TRUE(windows().empty());
    EXPECT_EQ(reports.errors, (std::vector<std::string>{"The Audio Unit state could not be read (OSStatus -10879)."}));
    EXPECT_EQ(reports.states.size(), 2u);

    // Too large to save at close: its text, nothing reported.
    source->setFailure(0);
    open(plugin, node);
    settle();
    // One byte over the limit is the smallest size that must be refused. The state does differ
    // from the one at opening, so only its size keeps it from being reported and the count stays
    // at two.
    const auto tooLarge = at::test::stateOfSerializedSize(brume::maximumEditorStateBytes + 1);
    source->setState(tooLarge.get());
    windows().front()->close();
    settle();
    ASSERT_EQ(reports.errors.size(), 2u);
    EXPECT_EQ(reports.errors[1], "The Audio Unit state is too large to save.");
    EXPECT_EQ(reports.states.size(), 2u);
}

TEST_F(EditorSessions, AHostReleasedBeforeItsWorkRunsDoesNothing) {
    const auto component = at::test::registerComponent(at::test::passThroughRecord({editorCodes(fourCC("gen ")), {}}));
    const auto plugin = makePlugin(editorCodes(fourCC("gen ")));
    open(plugin, UUID());
    host->closeAll();
    // Both calls have only queued their work when the host goes away. settle then runs that work
    // without a host, and it must neither open a window nor change the policy.
    host.reset();
    settle();
    EXPECT_TRUE(windows().empty());
    EXPECT_EQ(policy(), Policy::accessory);
}

}  // namespace
