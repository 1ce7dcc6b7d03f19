// RouteLevels: JSON form.
#include <Protocol/RouteLevels.hpp>

namespace brume {

// Codes a pair of float levels as a JSON object with both keys required. No range is checked here,
// so a level of 2 passes this step.
RouteLevels RouteLevels::decode(const JsonValueReader& reader) {
    const JsonKeyedReader object = reader.object();
    return RouteLevels{object.require<float>("raw"), object.require<float>("post")};
}

void RouteLevels::encode(JsonEncoder& encoder) const {
    encoder.writeObject([&](JsonObjectEncoder& object) { object.write("raw", raw).write("post", post); });
}

JsonValue RouteLevels::encode() const { return toJsonValue(*this); }

}  // namespace brume
