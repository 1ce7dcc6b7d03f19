// Retain, release and the type-independent questions on any object.
#include "Object.hpp"

namespace platform::cf {
namespace detail {

// Counts references and deletes an object when its last one is released, except immortal objects,
// whose count stays at 1. The free functions accept null and pass the work to the object.
void Object::retain() const noexcept {
    if (!immortal_) {
        count_.fetch_add(1, std::memory_order_relaxed);
    }
}

bool Object::release() const noexcept {
    if (immortal_) {
        return false;
    }
    // The old value is returned, so 1 means this was the last reference. The ordering makes other
    // threads' earlier use of the object visible before it is deleted.
    return count_.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

Index Object::count() const noexcept { return count_.load(std::memory_order_acquire); }

}  // namespace detail

TypeRef retain(TypeRef ref) noexcept {
    if (ref != nullptr) {
        detail::object(ref)->retain();
    }
    return ref;
}

void release(TypeRef ref) noexcept {
    if (ref != nullptr && detail::object(ref)->release()) {
        delete detail::object(ref);
    }
}

Index retainCount(TypeRef ref) noexcept { return ref == nullptr ? 0 : detail::object(ref)->count(); }

TypeID getTypeID(TypeRef ref) noexcept {
    return ref == nullptr ? notATypeID : static_cast<TypeID>(detail::object(ref)->kind());
}

bool equal(TypeRef first, TypeRef second) noexcept {
    // Null equals nothing, not even null.
    if (first == nullptr || second == nullptr) {
        return false;
    }
    if (first == second) {
        return true;
    }
    const auto* a = detail::object(first);
    const auto* b = detail::object(second);
    // Kinds are compared first because `sameValue` casts its argument to its own type unchecked.
    return a->kind() == b->kind() && a->sameValue(*b);
}

}  // namespace platform::cf
