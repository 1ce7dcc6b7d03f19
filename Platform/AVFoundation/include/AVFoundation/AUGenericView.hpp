// The platform's generic parameter view of an audio unit, for a unit without a view of its own. Headless:
// it draws nothing; its size follows the unit's parameter count (property 3) when it is made, a header of
// headerHeight points and one row of rowHeight points per parameter, width points wide. Frame (at 0, 0)
// and fitting size are that size. Main thread, as on the platform.
#pragma once

#include <AppKit/View.hpp>

#include <AudioToolbox/Types.hpp>

#include <cstdint>

namespace platform::avfoundation {

class AUGenericView : public appkit::View {
public:
    static constexpr double width = 400;
    static constexpr double headerHeight = 40;
    static constexpr double rowHeight = 32;

    // A unit whose parameter list cannot be read gets a view of no rows.
    explicit AUGenericView(audiotoolbox::AudioUnit unit);

    audiotoolbox::AudioUnit audioUnit() const noexcept { return unit_; }
    std::uint32_t parameterCount() const noexcept { return parameters_; }

private:
    AUGenericView(audiotoolbox::AudioUnit unit, std::uint32_t parameters);

    audiotoolbox::AudioUnit unit_;
    std::uint32_t parameters_ = 0;
};

}  // namespace platform::avfoundation
