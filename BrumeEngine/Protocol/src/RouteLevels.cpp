// RouteLevels: JSON form.
#include <Protocol/RouteLevels.hpp>

#include <utility>

namespace brume {

RouteLevels RouteLevels::decode(const JsonValueReader& reader) {
    const JsonKeyedReader object = reader.object();
    return RouteLevels{object.require<float>("raw"), object.require<float>("post")};
}

JsonValue RouteLevels::encode() const {
    JsonObjectWriter object;
    object.write("raw", raw).write("post", post);
    return std::move(object).take();
}

}  // namespace brume
