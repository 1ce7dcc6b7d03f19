// The root object class.
#include <Foundation/Object.hpp>

namespace platform::foundation {

bool Object::respondsToSelector(std::string_view) const { return false; }

}  // namespace platform::foundation
