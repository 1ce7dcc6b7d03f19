// The two boolean objects, made once and never freed.
#include <CoreFoundation/Boolean.hpp>

#include "Object.hpp"

namespace platform::cf {

struct BooleanObject final : detail::Object {
    explicit BooleanObject(bool v) : Object{detail::Kind::boolean, true}, value{v} {}
    bool sameValue(const Object& other) const noexcept override {
        return value == static_cast<const BooleanObject&>(other).value;
    }
    const bool value;
};

TypeID booleanGetTypeID() noexcept { return static_cast<TypeID>(detail::Kind::boolean); }

BooleanRef booleanTrue() noexcept {
    // Never destroyed: other static objects may still hold it at exit.
    static const auto* object = new BooleanObject{true};
    return object;
}

BooleanRef booleanFalse() noexcept {
    static const auto* object = new BooleanObject{false};
    return object;
}

bool booleanGetValue(BooleanRef boolean) noexcept { return boolean != nullptr && boolean->value; }

}  // namespace platform::cf
