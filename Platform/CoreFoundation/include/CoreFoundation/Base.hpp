// The object model shared by every stand-in object: opaque references, type ids, explicit retain and release.
//
// The boundary is C-shaped on purpose (the driver's entry points and the audio server exchange these
// references as plain pointers): a reference is a const pointer to an opaque object, every create function
// returns a reference the caller owns (count 1), and the caller releases it. Any thread may retain, release
// and read; counts are atomic. `Retained` is the C++ owner for code on our side of the boundary.
#pragma once

#include <cstdint>
#include <utility>

namespace platform::cf {

using TypeID = std::uint64_t;
using Index = std::int64_t;

// Any object of this library, or null.
using TypeRef = const void*;
// A value that may travel as a property list: a string, data, number, boolean, array or dictionary.
using PropertyListRef = TypeRef;

// Allocators are not modelled; the type exists so that signatures that carry one (the plug-in factory) keep
// their shape. Null is the default allocator.
struct AllocatorObject;
using AllocatorRef = const AllocatorObject*;

inline constexpr TypeID notATypeID = 0;

// Retaining null returns null; releasing null does nothing. Objects with static lifetime (constant UUIDs)
// ignore both.
TypeRef retain(TypeRef object) noexcept;
void release(TypeRef object) noexcept;
// Current count; 0 for null. Meant for tests.
Index retainCount(TypeRef object) noexcept;
// The object's type id, notATypeID for null.
TypeID getTypeID(TypeRef object) noexcept;
// Same type and same value. Two nulls, or a null and an object, are not equal.
bool equal(TypeRef first, TypeRef second) noexcept;

// Owns one reference; copies retain, destruction releases.
template <typename Ref>
class Retained {
public:
    Retained() noexcept = default;
    // Takes over a reference the caller owns (what a create function returned).
    static Retained adopt(Ref ref) noexcept { return Retained{ref}; }
    // Adds a reference of its own to a borrowed one.
    static Retained retaining(Ref ref) noexcept { return Retained{static_cast<Ref>(retain(ref))}; }

    Retained(const Retained& other) noexcept : ref_{static_cast<Ref>(retain(other.ref_))} {}
    Retained(Retained&& other) noexcept : ref_{std::exchange(other.ref_, nullptr)} {}
    Retained& operator=(Retained other) noexcept {
        std::swap(ref_, other.ref_);
        return *this;
    }
    ~Retained() { release(ref_); }

    Ref get() const noexcept { return ref_; }
    // Gives up ownership without releasing (to hand the reference across the boundary).
    Ref detach() noexcept { return std::exchange(ref_, nullptr); }
    explicit operator bool() const noexcept { return ref_ != nullptr; }

private:
    explicit Retained(Ref ref) noexcept : ref_{ref} {}
    Ref ref_ = nullptr;
};

}  // namespace platform::cf
