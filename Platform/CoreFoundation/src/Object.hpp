// The common header of every object behind a reference (internal).
#pragma once

#include <CoreFoundation/Base.hpp>

#include <atomic>

namespace platform::cf::detail {

enum class Kind : TypeID { string = 1, data = 2, uuid = 3, dictionary = 4, array = 5, number = 6, boolean = 7, url = 8 };

// Containers nest at most this deep (a lone container is at depth 1), so that comparing, releasing and
// writing one never recurses further; property lists are read under the same bound.
inline constexpr Index maximumNesting = 512;

class Object {
public:
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    virtual ~Object() = default;

    Kind kind() const noexcept { return kind_; }
    virtual bool sameValue(const Object& other) const noexcept = 0;
    // How many containers deep this object is: 0 for a scalar.
    virtual Index nesting() const noexcept { return 0; }

    void retain() const noexcept;
    // Returns true when this was the last reference.
    bool release() const noexcept;
    Index count() const noexcept;

protected:
    Object(Kind kind, bool immortal) noexcept : kind_{kind}, immortal_{immortal} {}

private:
    const Kind kind_;
    const bool immortal_;
    mutable std::atomic<Index> count_{1};
};

inline const Object* object(TypeRef ref) noexcept { return static_cast<const Object*>(ref); }

}  // namespace platform::cf::detail
