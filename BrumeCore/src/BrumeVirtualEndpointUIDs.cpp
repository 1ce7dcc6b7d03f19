// BrumeVirtualEndpointUIDs: the once-built set.
#include <BrumeCore/BrumeVirtualEndpointUIDs.hpp>

namespace brume::BrumeVirtualEndpointUIDs {

// Built on the first call, thread-safely; std::less<> allows lookup by string_view without
// building a temporary string.
const std::set<std::string, std::less<>>& all() {
    static const std::set<std::string, std::less<>> uids{std::string(device), std::string(input), std::string(output)};
    return uids;
}

}  // namespace brume::BrumeVirtualEndpointUIDs
