// What the editor host reads from a plug-in itself: its Cocoa view (asked for at 900 x 600, every reference
// of the record released) and its state document (only dictionaries, at most 524,288 bytes, the same bytes
// for the same state).
#include "EditorTestSupport.hpp"

#include <Hosting/LiveAudioUnitEditorError.hpp>
#include <Hosting/LiveAudioUnitEditorViews.hpp>
#include <Hosting/PlatformError.hpp>

#include <AVFoundation/CocoaViewTestFixtures.hpp>
#include <AudioToolbox/CocoaUI.hpp>
#include <Foundation/PropertyListSerialization.hpp>

#include <cstring>
#include <mutex>

namespace {

using namespace editortest;
using brume::LiveAudioUnitEditorError;

constexpr const char* viewBundle = "/tmp/Views/Echo.bundle";

// A unit that keeps a reference of its own to everything its Cocoa-view record hands out, so a test can
// see whether the reader released its references.
class KeepingUnit final : public at::UnitBase {
public:
    using Kept = std::vector<cf::Retained<cf::TypeRef>>;
    // `kept` is shared with the test, which can so inspect the references without reaching into
    // the unit.
    KeepingUnit(std::unique_ptr<at::UnitBase> inner, std::shared_ptr<Kept> kept)
        : inner_(std::move(inner)), kept_(std::move(kept)) {}

    at::OSStatus getPropertyInfo(at::AudioUnitPropertyID id, at::AudioUnitScope scope, at::AudioUnitElement element,
                                 std::uint32_t& size, bool& writable) override {
        return inner_->getPropertyInfo(id, scope, element, size, writable);
    }
    at::OSStatus getProperty(at::AudioUnitPropertyID id, at::AudioUnitScope scope, at::AudioUnitElement element,
                             void* data, std::uint32_t& size) override {
        // The inner unit answers first, because `size` and `data` describe a record only after a
        // successful read. Failed reads and other properties pass through with nothing kept.
        const auto status = inner_->getProperty(id, scope, element, data, size);
        if (status == 0 && id == at::unitProperty::cocoaUI) {
            // Reads the record as a plain run of references: the bundle's URL, then the class
            // names. With 8-byte pointers, one URL and three names make 32 bytes, read at offsets
            // 0, 8, 16 and 24. The bound leaves out a trailing piece smaller than a pointer.
            for (std::uint32_t offset = 0; offset + sizeof(cf::TypeRef) <= size; offset += sizeof(cf::TypeRef)) {
                cf::TypeRef reference = nullptr;
                // Copied out rather than read through a cast pointer, since the caller's buffer is
                // untyped and need not be aligned for a reference.
                std::memcpy(&reference, static_cast<const std::uint8_t*>(data) + offset, sizeof reference);
                // Takes an extra reference and leaves the caller's own untouched, so the caller
                // still has to release what it was handed.
                kept_->push_back(cf::Retained<cf::TypeRef>::retaining(reference));
            }
        }
        return status;
    }
    at::OSStatus setProperty(at::AudioUnitPropertyID id, at::AudioUnitScope scope, at::AudioUnitElement element,
                             const void* data, std::uint32_t size) override {
        return inner_->setProperty(id, scope, element, data, size);
    }
    at::OSStatus initialize() override { return inner_->initialize(); }
    at::OSStatus uninitialize() override { return inner_->uninitialize(); }
    at::OSStatus render(at::AudioUnitRenderActionFlags* flags, const at::AudioTimeStamp* timeStamp, std::uint32_t bus,
                        std::uint32_t frames, at::AudioBufferList* data) noexcept override {
        return inner_->render(flags, timeStamp, bus, frames, data);
    }

private:
    std::unique_ptr<at::UnitBase> inner_;
    std::shared_ptr<Kept> kept_;
};

class EditorViewLoading : public EditorTest {};

TEST_F(EditorViewLoading, TheCocoaViewIsAskedForAt900By600AndEveryNameOfTheRecordIsReleased) {
    const auto calls = std::make_shared<av::test::CocoaViewCalls>();
    foundation::test::BundleDefinition bundle;
    // The bundle defines View alone, while the record below also names Spare and Other. Those
    // extra names show that a reader must release even the names it makes no view from.
    bundle.classes = {{"View", av::test::cocoaViewFactoryClass({}, calls)}};
    foundation::test::registerBundle(viewBundle, bundle);
    const auto kept = std::make_shared<KeepingUnit::Kept>();
    auto record =
        at::test::cocoaViewRecord({editorCodes(fourCC("keep")), {}}, {viewBundle, {"View", "Spare", "Other"}});
    // The init-capture copies the old factory before the assignment replaces it. Capturing
    // `record` by reference instead would make the new factory call itself without end.
    record.factory = [inner = record.factory, kept] { return std::make_unique<KeepingUnit>(inner(), kept); };
    const auto component = at::test::registerComponent(std::move(record));
    const auto plugin = makePlugin(editorCodes(fourCC("keep")));

    const auto view = brume::loadCocoaView(plugin.unit(), brume::editorViewRequestSize);
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(calls->calls().size(), 1u);
    EXPECT_EQ(calls->calls()[0].unit, plugin.unit());
    EXPECT_EQ(calls->calls()[0].preferredSize, (foundation::Size{900, 600}));
    // One URL and three class names. This must hold before the loop, which would pass without
    // checking anything if the list were empty.
    ASSERT_EQ(kept->size(), 4u);
    for (const auto& reference : *kept) {
        // The one reference left is the one in `kept`. A reader that forgot a release would leave
        // a count of 2. The view and the plug-in are still alive here, so neither may be holding
        // on to the record.
        EXPECT_EQ(cf::retainCount(reference.get()), 1) << "a reference of the record was not released";
    }
}

TEST_F(EditorViewLoading, TheStateIsADictionaryDocumentOfAtMost524288Bytes) {
    const auto source = std::make_shared<at::test::StateSource>();
    const auto component = at::test::registerComponent(at::test::stateRecord({editorCodes(fourCC("stat")), {}}, source));
    const auto plugin = makePlugin(editorCodes(fourCC("stat")));
    const auto text = cf::Retained<cf::StringRef>::adopt(cf::stringCreateWithUTF8("not a dictionary"));
    const auto location = cf::Retained<cf::URLRef>::adopt(cf::urlCreateWithFileSystemPath("/tmp/x", false));
    // A URL is not a property-list type, so this passes as a dictionary and fails only when it is
    // written out.
    const auto unwritable = cf::Retained<cf::DictionaryRef>::adopt(cf::dictionaryCreate({{"where", location.get()}}));
    // The two sizes sit on either side of the limit: 524,288 bytes must be read and 524,289
    // refused.
    const auto largest = at::test::stateOfSerializedSize(brume::maximumEditorStateBytes);
    const auto tooLarge = at::test::stateOfSerializedSize(brume::maximumEditorStateBytes + 1);
    ASSERT_NE(largest.get(), nullptr);

    struct Case {
        const char* name;
        cf::PropertyListRef state;
        // Status the property read gives back; 0 lets it succeed, so that the state itself decides
        // the outcome.
        at::OSStatus failure;
        // Empty: read.
        std::string error;
    };
    // The failing read carries a valid state, so the status alone can cause its refusal. A null
    // state with status 0 counts as unreadable too, and its text shows that 0. The largest state
    // comes last and leaves the failure at 0 for the check after the loop.
    const Case cases[] = {
        {"a failing read", largest.get(), -10879, "The Audio Unit state could not be read (OSStatus -10879)."},
        {"no state", nullptr, 0, "The Audio Unit state could not be read (OSStatus 0)."},
        {"not a dictionary", text.get(), 0, "The Audio Unit returned an invalid state document."},
        {"too large", tooLarge.get(), 0, "The Audio Unit state is too large to save."},
        {"exactly the largest", largest.get(), 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        source->setState(c.state);
        source->setFailure(c.failure);
        try {
            const auto state = brume::readState(plugin.unit());
            // Reached only when readState() returned, so a case that expects an error fails here
            // by comparing its text with the empty one. The size below fits because the one
            // readable case is the largest state.
            EXPECT_EQ(c.error, "");
            EXPECT_EQ(state.size(), brume::maximumEditorStateBytes);
            // Reads a second time and compares the bytes, since equal sizes would not show that
            // the same state gives the same document.
            EXPECT_EQ(state, brume::readState(plugin.unit()));
        } catch (const LiveAudioUnitEditorError& error) {
            EXPECT_EQ(error.description(), c.error);
        }
    }

    // A dictionary that no property list can carry: the platform's own error, unchanged.
    source->setState(unwritable.get());
    // The failure is still 0 from the last case, so the property read succeeds and the error comes
    // from serialisation. It has to arrive as PlatformError; a LiveAudioUnitEditorError would
    // escape this catch and fail the test.
    try {
        brume::readState(plugin.unit());
        ADD_FAILURE() << "an unwritable state was read";
    } catch (const brume::PlatformError& error) {
        EXPECT_EQ(error.error().code(), foundation::PropertyListSerialization::writeInvalidError);
    }
}

TEST(LiveAudioUnitEditorError, PlainTextsCarryTheirPayloads) {
    // what() gives the case name with its payload in brackets, or the bare name when there is
    // none; description() gives the sentence for the user.
    EXPECT_STREQ(LiveAudioUnitEditorError::stateUnavailable(-50).what(), "stateUnavailable(-50)");
    EXPECT_STREQ(LiveAudioUnitEditorError::customViewClassUnavailable("View").what(),
                 "customViewClassUnavailable(View)");
    EXPECT_STREQ(LiveAudioUnitEditorError::noCustomView().what(), "noCustomView");
    EXPECT_EQ(LiveAudioUnitEditorError::noCustomView().description(),
              "This Audio Unit does not provide a custom Cocoa interface.");
}

}  // namespace
