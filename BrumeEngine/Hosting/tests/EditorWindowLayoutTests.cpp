// The size of an editor window and how it holds its view, from the view's sizes and the screen.
#include <Hosting/EditorWindowLayout.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace {

using brume::EditorWindowLayout;
using platform::foundation::Size;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();
// The expected values leave a margin of 80 in width and 100 in height, so content on this screen
// is at most 1360 x 800.
constexpr Size screen{1440, 900};

TEST(EditorWindowLayout, SizesTheWindowFromTheViewAndTheScreen) {
    struct Case {
        const char* name;
        Size fitting, frame, preferred;
        std::optional<Size> visible;
        bool resizes;
        Size content;
        bool scrolls;
        // AppKit style bits: 7 is titled, closable and miniaturizable (1 + 2 + 4), and 15 adds
        // resizable (8). A window that scrolls gets 15 even when `resizes` is false.
        std::uint64_t style;
        Size minimum;
    };
    // Width and height are chosen separately: fitting 500 x 100 and frame 200 x 450 give 500 x
    // 450. If either ends up unusable, both are replaced, so -600 x 400 becomes 900 x 600 and not
    // 900 x 400. The tiny screen would leave 320 x 200 after the margins, which is raised to 420 x
    // 300; the 600 x 400 view then has to scroll.
    const Case cases[] = {
        {"a custom view that fits", {}, {600, 400}, {}, screen, false, {600, 400}, false, 7, {420, 300}},
        {"a generic view that fits", {}, {600, 400}, {}, screen, true, {600, 400}, false, 15, {420, 300}},
        {"the largest of the three sizes", {500, 100}, {200, 450}, {100, 300}, screen, false, {500, 450}, false, 7,
         {420, 300}},
        {"too large: scrolls", {}, {2000, 1200}, {}, screen, false, {1360, 800}, true, 15, {420, 300}},
        {"too wide only", {}, {1400, 300}, {}, screen, false, {1360, 300}, true, 15, {420, 300}},
        {"all zero", {}, {}, {}, screen, false, {900, 600}, false, 7, {420, 300}},
        {"not finite", {infinity, 400}, {}, {}, screen, false, {900, 600}, false, 7, {420, 300}},
        {"all NaN", {nan, nan}, {nan, nan}, {nan, nan}, screen, false, {900, 600}, false, 7, {420, 300}},
        {"negative", {}, {-600, 400}, {}, screen, false, {900, 600}, false, 7, {420, 300}},
        {"small: its own minimum", {}, {300, 200}, {}, screen, false, {300, 200}, false, 7, {300, 200}},
        {"no screen", {}, {2000, 1200}, {}, std::nullopt, false, {1120, 700}, true, 15, {420, 300}},
        {"a tiny screen still allows 420 x 300", {}, {600, 400}, {}, Size{400, 300}, false, {420, 300}, true, 15,
         {420, 300}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto layout = EditorWindowLayout::make(c.fitting, c.frame, c.preferred, c.visible, c.resizes);
        EXPECT_EQ(layout.content, c.content);
        EXPECT_EQ(layout.needsScroll, c.scrolls);
        EXPECT_EQ(layout.styleMask, c.style);
        EXPECT_EQ(layout.minimumContentSize, c.minimum);
    }
    // `preferred` keeps the view's full size although the content is cut to 1360 x 800.
    EXPECT_EQ(EditorWindowLayout::make({}, {2000, 1200}, {}, screen, false).preferred, (Size{2000, 1200}));
}

// Comparisons with NaN are false, so a plain maximum can keep or drop it depending on argument
// order. That is why NaN appears in each of the three positions.
TEST(EditorWindowLayout, ANaNSizeNeverWinsWhateverItsPlace) {
    const Size real{600, 400};
    const Size none{nan, nan};
    const Size half{nan, 400};
    struct Case {
        Size fitting, frame, preferred;
        Size content;
    };
    // `half` is unusable in width only. Beside a real size the result is still 600 x 400, but
    // alone its height of 400 is not kept and the whole fall-back applies.
    const Case cases[] = {
        {none, real, {}, real}, {real, none, {}, real}, {{}, real, none, real}, {none, {}, real, real},
        {half, real, {}, real}, {real, half, {}, real}, {{}, half, real, real},
        // Nothing usable besides the NaN: the fall-back size.
        {half, {}, {}, {900, 600}}, {{}, {}, none, {900, 600}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EditorWindowLayout::make(c.fitting, c.frame, c.preferred, screen, true).content, c.content);
    }
}

}  // namespace
