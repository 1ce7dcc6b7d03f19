// BrumeVirtualEndpointUIDs: the UIDs of the virtual device and its two streams. The driver publishes
// them; the engine leaves every one of them out of the physical devices it shows or chooses from.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace brume::BrumeVirtualEndpointUIDs {

inline constexpr std::string_view device = "com.northfen.Brume.driver";
inline constexpr std::string_view input = "com.northfen.Brume.driver.input";
inline constexpr std::string_view output = "com.northfen.Brume.driver.output";

// The three UIDs above, built once on first use (safe against concurrent first use); every call returns
// the same set. Looks up std::string_view directly.
const std::set<std::string, std::less<>>& all();

}  // namespace brume::BrumeVirtualEndpointUIDs
