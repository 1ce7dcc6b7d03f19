// UUIDs over libuuid.
#include <BrumeCore/UUID.hpp>

#include <uuid/uuid.h>

namespace brume {

UUID::UUID() : bytes_{} {
    uuid_generate_random(bytes_.data());
}

std::optional<UUID> UUID::make(std::string_view text) {
    // libuuid also takes the form inside braces or with a prefix on some versions; only the bare form is ours.
    if (text.size() != 36) {
        return std::nullopt;
    }
    Bytes bytes{};
    if (uuid_parse_range(text.data(), text.data() + text.size(), bytes.data()) != 0) {
        return std::nullopt;
    }
    return UUID{bytes};
}

std::string UUID::uuidString() const {
    char text[37];
    uuid_unparse_upper(bytes_.data(), text);
    return std::string{text, 36};
}

}  // namespace brume
