// The bundle description over libplist; UUID keys are compared by value (libuuid reads either case).
#include "BundleDescription.hpp"

#include <AudioServerPlugIn/DriverInterface.hpp>

#include <plist/plist.h>
#include <uuid/uuid.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace platform::hal::detail {

namespace {

using Error = PlugInLoadError;

// Turns a bundle's Info.plist into the name of its executable and of its factory function, or into
// a load error naming the part that failed. Reading checks the file and its size and passes the
// bytes to the parser. The parser follows two links: the plug-in type's UUID leads to a list of
// factory UUIDs, and a factory UUID leads to a function name. Nodes are borrowed from the parsed
// tree, so whatever is returned is copied out before the tree is freed.
std::optional<cf::UUIDBytes> uuidFromText(const char* text) {
    uuid_t parsed{};
    if (text == nullptr || std::strlen(text) != 36 || uuid_parse(text, parsed) != 0) {
        return std::nullopt;
    }
    cf::UUIDBytes bytes;
    std::memcpy(bytes.bytes.data(), parsed, bytes.bytes.size());
    return bytes;
}

// Takes a null node as well, so lookups can be passed in unchecked; a missing key and a value of
// another type both give nullopt.
std::optional<std::string> stringValue(plist_t node) {
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) {
        return std::nullopt;
    }
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    if (text == nullptr) {
        return std::nullopt;
    }
    // Built with the explicit length, so a NUL inside the text survives and the callers' searches
    // for '\0' can find it.
    return std::string(text, static_cast<std::size_t>(length));
}

// The value of the first key of `dictionary` that names `uuid`.
plist_t entryForUUID(plist_t dictionary, const cf::UUIDBytes& uuid) {
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(dictionary, &iterator);
    // libplist allocates the iterator, and below each key, for the caller to free. The values stay
    // the dictionary's own and must not be freed.
    const std::unique_ptr<void, decltype(&std::free)> iteratorOwner{iterator, &std::free};
    plist_t found = nullptr;
    while (iterator != nullptr) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(dictionary, iterator, &key, &value);
        const std::unique_ptr<char, decltype(&std::free)> keyOwner{key, &std::free};
        // A null value marks the end of the dictionary.
        if (value == nullptr) {
            break;
        }
        // A key that is no UUID gives nullopt, which never equals the wanted one, so it is
        // skipped. The walk goes on after a match, but later duplicates do not replace the first.
        if (found == nullptr && uuidFromText(key) == uuid) {
            found = value;
        }
    }
    return found;
}

// Keeps the executable a single path component: "../x" fails on its slash, and "." and ".." name
// folders. A NUL would cut the name short once it is passed as a C string.
bool isPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

std::variant<BundleDescription, PlugInLoadError> parseBundleDescription(std::span<const std::uint8_t> bytes) {
    // The upper limit, 1048576 bytes, also guarantees that the size fits the 32-bit length given
    // to libplist.
    if (bytes.empty() || bytes.size() > maximumDescriptionBytes) {
        return Error{Error::Case::malformedDescription, "Info.plist"};
    }
    plist_t root = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), &root);
    // Frees the whole tree on every return path, after the returned strings have been copied.
    const std::unique_ptr<void, decltype(&plist_free)> rootOwner{root, &plist_free};
    if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) {
        return Error{Error::Case::malformedDescription, "Info.plist"};
    }

    const auto executable = stringValue(plist_dict_get_item(root, "CFBundleExecutable"));
    if (!executable || !isPlainFileName(*executable)) {
        return Error{Error::Case::malformedDescription, "CFBundleExecutable"};
    }
    const plist_t types = plist_dict_get_item(root, "CFPlugInTypes");
    if (types == nullptr || plist_get_node_type(types) != PLIST_DICT) {
        return Error{Error::Case::malformedDescription, "CFPlugInTypes"};
    }
    const plist_t factories = plist_dict_get_item(root, "CFPlugInFactories");
    if (factories == nullptr || plist_get_node_type(factories) != PLIST_DICT) {
        return Error{Error::Case::malformedDescription, "CFPlugInFactories"};
    }

    const plist_t factoryList = entryForUUID(types, audioserverplugin::plugInTypeUUID);
    if (factoryList == nullptr || plist_get_node_type(factoryList) != PLIST_ARRAY) {
        return Error{Error::Case::noFactoryForType, "CFPlugInTypes"};
    }
    // Factories are tried in list order and the first with a usable function name wins: for a list
    // A, B where only B has one, B is used. An entry that is no UUID ends the search with an
    // error, but only if it is reached.
    for (std::uint32_t i = 0; i < plist_array_get_size(factoryList); ++i) {
        const auto factoryText = stringValue(plist_array_get_item(factoryList, i));
        const auto factoryUUID = factoryText ? uuidFromText(factoryText->c_str()) : std::nullopt;
        if (!factoryUUID) {
            return Error{Error::Case::malformedDescription, "CFPlugInTypes"};
        }
        const auto function = stringValue(entryForUUID(factories, *factoryUUID));
        if (function && !function->empty() && function->find('\0') == std::string::npos) {
            return BundleDescription{*executable, *function};
        }
    }
    // Same case as for a missing type, but the detail tells them apart: here the type has a list,
    // and none of its factories leads to a function name.
    return Error{Error::Case::noFactoryForType, "CFPlugInFactories"};
}

std::variant<BundleDescription, PlugInLoadError> readBundleDescription(const std::filesystem::path& bundle) {
    const auto path = bundle / "Contents" / "Info.plist";
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    // A missing file, an unreadable size and a path that is no regular file all count as a missing
    // description.
    if (error || !std::filesystem::is_regular_file(path, error)) {
        return Error{Error::Case::missingDescription, path.string()};
    }
    // Tested before the file is opened, so an oversized one costs no memory. A file of exactly the
    // maximum is still read.
    if (size > maximumDescriptionBytes) {
        return Error{Error::Case::malformedDescription, "Info.plist"};
    }
    std::ifstream file{path, std::ios::binary};
    if (!file) {
        return Error{Error::Case::missingDescription, path.string()};
    }
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return parseBundleDescription(bytes);
}

}  // namespace platform::hal::detail
