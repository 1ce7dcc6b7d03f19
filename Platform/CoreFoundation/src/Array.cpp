// Array objects: retained elements in a vector.
#include <CoreFoundation/Array.hpp>

#include "Object.hpp"

#include <algorithm>
#include <new>
#include <vector>

namespace platform::cf {

// Each array stores its nesting depth when it is made, so arrayCreate checks the limit by asking
// only the direct elements instead of walking the whole tree. It looks at every element before
// retaining any, and the Retained holders release them when the array is destroyed. Elements and
// depth are const, so reading needs no lock.
struct ArrayObject final : detail::Object {
    ArrayObject(std::vector<Retained<TypeRef>> v, Index n) : Object{detail::Kind::array, false}, values{std::move(v)}, depth{n} {}
    // The cast requires that the caller has already matched the types. Arrays of different length
    // compare unequal.
    bool sameValue(const Object& other) const noexcept override {
        const auto& that = static_cast<const ArrayObject&>(other);
        return std::equal(values.begin(), values.end(), that.values.begin(), that.values.end(),
                          [](const auto& a, const auto& b) { return equal(a.get(), b.get()); });
    }
    Index nesting() const noexcept override { return depth; }
    const std::vector<Retained<TypeRef>> values;
    // Counts this array too: 1 when empty, 2 when it holds an empty array.
    const Index depth;
};

TypeID arrayGetTypeID() noexcept { return static_cast<TypeID>(detail::Kind::array); }

ArrayRef arrayCreate(std::span<const TypeRef> values) {
    Index deepest = 0;
    for (const auto value : values) {
        if (value == nullptr) {
            return nullptr;
        }
        deepest = std::max(deepest, detail::object(value)->nesting());
    }
    // The new array adds one level, so an element already at the limit is refused.
    if (deepest >= detail::maximumNesting) {
        return nullptr;
    }
    // If memory runs out, the elements retained so far are released during unwinding.
    try {
        std::vector<Retained<TypeRef>> held;
        held.reserve(values.size());
        for (const auto value : values) {
            held.push_back(Retained<TypeRef>::retaining(value));
        }
        return new ArrayObject{std::move(held), deepest + 1};
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

ArrayRef arrayCreate(std::initializer_list<TypeRef> values) {
    return arrayCreate(std::span<const TypeRef>{values.begin(), values.size()});
}

Index arrayGetCount(ArrayRef array) noexcept {
    return array == nullptr ? 0 : static_cast<Index>(array->values.size());
}

TypeRef arrayGetValueAtIndex(ArrayRef array, Index index) noexcept {
    if (array == nullptr || index < 0 || index >= arrayGetCount(array)) {
        return nullptr;
    }
    return array->values[static_cast<std::size_t>(index)].get();
}

}  // namespace platform::cf
