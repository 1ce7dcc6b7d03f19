// Property-list check over libplist.
#include <BrumeCore/PropertyList.hpp>

#include <plist/plist.h>

#include <cstdint>
#include <limits>
#include <memory>

namespace brume::propertylist {

bool isDictionary(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        return false;
    }
    plist_t root = nullptr;
    // Binary lists are recognised by their magic, everything else is read as XML.
    plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), &root);
    const std::unique_ptr<void, decltype(&plist_free)> owner{root, &plist_free};
    // Dictionary keys are texts in both serialisations: the reader refuses a binary dictionary whose keys are not.
    return root != nullptr && plist_get_node_type(root) == PLIST_DICT;
}

}  // namespace brume::propertylist
