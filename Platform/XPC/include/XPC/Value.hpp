// What messages carry: nil, data, an error object, or an object. A sender passes its own exported
// object; the receiver finds a proxy (a RemoteObject) in that place.
#pragma once

#include <XPC/Error.hpp>

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

namespace platform::xpc {

class ExportedObject;
class RemoteObject;

using Data = std::vector<std::uint8_t>;

using Value = std::variant<std::monostate, Data, Error, std::shared_ptr<ExportedObject>, std::shared_ptr<RemoteObject>>;

inline bool isNil(const Value& value) noexcept { return std::holds_alternative<std::monostate>(value); }

}  // namespace platform::xpc
