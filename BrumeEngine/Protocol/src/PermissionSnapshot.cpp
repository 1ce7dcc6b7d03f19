// PermissionSnapshot: JSON form.
#include <Protocol/PermissionSnapshot.hpp>

namespace brume {

// Reads and writes the two permission states as one JSON object. Both keys are required, so a
// partial snapshot fails to decode, and the constructor arguments must stay in microphone,
// audioCapture order.
PermissionSnapshot PermissionSnapshot::decode(const JsonValueReader& reader) {
    const JsonKeyedReader object = reader.object();
    return PermissionSnapshot{object.require<PermissionState>("microphone"),
                              object.require<PermissionState>("audioCapture")};
}

void PermissionSnapshot::encode(JsonEncoder& encoder) const {
    encoder.writeObject([&](JsonObjectEncoder& object) {
        object.write("microphone", microphone_).write("audioCapture", audioCapture_);
    });
}

JsonValue PermissionSnapshot::encode() const { return toJsonValue(*this); }

}  // namespace brume
