// The root object class: reference-counted objects (held by shared_ptr) that can be asked, by selector name,
// whether they implement a method. Classes loaded from bundles, views, windows and their delegates derive
// from it.
#pragma once

#include <memory>
#include <string_view>

namespace platform::foundation {

class Object : public std::enable_shared_from_this<Object> {
public:
    Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    virtual ~Object() = default;

    // Whether the object implements the method named by `selector` (for example
    // "uiViewForAudioUnit:withSize:"). A class that answers true for a selector also implements the C++
    // interface that declares that method. None by default.
    virtual bool respondsToSelector(std::string_view selector) const;
};

}  // namespace platform::foundation
