// The route summary. The separator's middle dot is U+00B7, written as its UTF-8 bytes.
#include <BrumeCore/ChannelRouteTopology.hpp>

namespace brume {

std::optional<std::string> ChannelRouteTopology::summary() const {
    auto input = inputAdapter().describe("in");
    auto output = outputAdapter().describe("out");
    if (input && output) {
        return *input + " \xC2\xB7 " + *output;
    }
    if (input) {
        return input;
    }
    return output;
}

}  // namespace brume
