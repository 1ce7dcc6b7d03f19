// PermissionSnapshot: JSON form.
#include <Protocol/PermissionSnapshot.hpp>

#include <utility>

namespace brume {

PermissionSnapshot PermissionSnapshot::decode(const JsonValueReader& reader) {
    const JsonKeyedReader object = reader.object();
    return PermissionSnapshot{object.require<PermissionState>("microphone"),
                              object.require<PermissionState>("audioCapture")};
}

JsonValue PermissionSnapshot::encode() const {
    JsonObjectWriter object;
    object.write("microphone", microphone_).write("audioCapture", audioCapture_);
    return std::move(object).take();
}

}  // namespace brume
