// Adapter descriptions. The arrow is U+2192, written as its UTF-8 bytes so the text does not depend
// on the compiler's execution character set.
#include <BrumeCore/ChannelMixPlan.hpp>

namespace brume {

std::optional<std::string> ChannelMixPlan::describe(std::string_view edge) const {
    if (isWire()) {
        return std::nullopt;
    }
    std::string text(edge);
    text += ": ";
    text += std::to_string(sourceChannels_);
    text += "ch \xE2\x86\x92 ";
    text += std::to_string(destChannels_);
    text += "ch";
    return text;
}

}  // namespace brume
