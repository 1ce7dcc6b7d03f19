// Property lists through libplist: its node tree is converted to our objects on reading, and built from them
// to write XML; binary lists are written by our own writer (BinaryListWriter), whose bytes are
// deterministic. Binary lists are checked before they are read (BinaryListCheck); the XML reader, and
// freeing the tree it builds, recurse once per level, so a large list is read on a thread whose stack
// holds any nesting that its size allows.
#include <CoreFoundation/Array.hpp>
#include <CoreFoundation/Boolean.hpp>
#include <CoreFoundation/Dictionary.hpp>
#include <CoreFoundation/Number.hpp>
#include <CoreFoundation/PropertyList.hpp>
#include <CoreFoundation/String.hpp>
#include <CoreFoundation/UUID.hpp>

#include "BinaryListCheck.hpp"
#include "BinaryListWriter.hpp"
#include "Object.hpp"

#include <plist/plist.h>

#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::cf {
namespace {

constexpr char binaryMagic[] = "bplist00";
constexpr std::size_t binaryMagicSize = 8;
// Up to this size no list nests deep enough to trouble an ordinary stack; larger ones are read on a thread
// with readerStackBytes, ample for the nesting half a megabyte of XML can reach.
constexpr std::size_t inlineReadBytes = 4096;
constexpr std::size_t readerStackBytes = std::size_t{64} << 20;

struct NodeDelete {
    void operator()(void* node) const noexcept { plist_free(node); }
};
using Node = std::unique_ptr<void, NodeDelete>;

struct MallocDelete {
    void operator()(void* p) const noexcept { std::free(p); }
};

// --- Reading

// libplist keeps every integer as 64 unsigned bits and remembers apart whether it was negative; only its
// XML writer tells, by the sign it prints.
bool isNegativeInteger(plist_t node) {
    const Node lone{plist_copy(node)};
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(lone.get(), &xml, &length);
    const std::unique_ptr<char, MallocDelete> owner{xml};
    return xml != nullptr && std::string_view{xml, length}.find("<integer>-") != std::string_view::npos;
}

Retained<TypeRef> objectFrom(plist_t node, Index depth);

Retained<TypeRef> arrayFrom(plist_t node, Index depth) {
    std::vector<Retained<TypeRef>> held;
    plist_array_iter iterator = nullptr;
    plist_array_new_iter(node, &iterator);
    const std::unique_ptr<void, MallocDelete> iteratorOwner{iterator};
    for (;;) {
        plist_t item = nullptr;
        plist_array_next_item(node, iterator, &item);
        if (item == nullptr) {
            break;
        }
        auto value = objectFrom(item, depth + 1);
        if (!value) {
            return {};
        }
        held.push_back(std::move(value));
    }
    std::vector<TypeRef> values(held.size());
    std::transform(held.begin(), held.end(), values.begin(), [](const auto& v) { return v.get(); });
    return Retained<TypeRef>::adopt(arrayCreate(values));
}

Retained<TypeRef> dictionaryFrom(plist_t node, Index depth) {
    std::vector<std::unique_ptr<char, MallocDelete>> keys;
    std::vector<Retained<TypeRef>> held;
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(node, &iterator);
    const std::unique_ptr<void, MallocDelete> iteratorOwner{iterator};
    for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, iterator, &key, &item);
        if (key == nullptr) {
            break;
        }
        keys.emplace_back(key);
        auto value = objectFrom(item, depth + 1);
        if (!value) {
            return {};
        }
        held.push_back(std::move(value));
    }
    std::vector<DictionaryEntry> entries(held.size());
    for (std::size_t i = 0; i < held.size(); ++i) {
        entries[i] = {keys[i].get(), held[i].get()};
    }
    return Retained<TypeRef>::adopt(dictionaryCreate(entries));
}

// `depth` counts the containers around `node`.
Retained<TypeRef> objectFrom(plist_t node, Index depth) {
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        std::uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return Retained<TypeRef>::retaining(value != 0 ? booleanTrue() : booleanFalse());
    }
    case PLIST_UINT: {
        std::uint64_t value = 0;
        plist_get_uint_val(node, &value);
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) && !isNegativeInteger(node)) {
            return {};  // beyond the signed 64-bit range
        }
        return Retained<TypeRef>::adopt(numberCreateInt64(std::bit_cast<std::int64_t>(value)));
    }
    case PLIST_REAL: {
        double value = 0.0;
        plist_get_real_val(node, &value);
        return Retained<TypeRef>::adopt(numberCreateDouble(value));
    }
    case PLIST_STRING: {
        std::uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        if (text == nullptr || std::memchr(text, 0, length) != nullptr) {
            return {};
        }
        return Retained<TypeRef>::adopt(stringCreateWithUTF8(std::string_view{text, length}));
    }
    case PLIST_DATA: {
        std::uint64_t length = 0;
        const char* bytes = plist_get_data_ptr(node, &length);
        return Retained<TypeRef>::adopt(
            dataCreate(reinterpret_cast<const std::uint8_t*>(bytes), static_cast<Index>(length)));
    }
    case PLIST_ARRAY:
        return depth >= detail::maximumNesting ? Retained<TypeRef>{} : arrayFrom(node, depth);
    case PLIST_DICT:
        return depth >= detail::maximumNesting ? Retained<TypeRef>{} : dictionaryFrom(node, depth);
    default:
        return {};  // dates and UIDs have no object here
    }
}

struct Reading {
    const std::uint8_t* bytes;
    std::uint32_t length;
    Retained<TypeRef> result;
};

void read(Reading& reading) {
    plist_t root = nullptr;
    // Binary lists are recognised by their magic, everything else is read as XML.
    plist_from_memory(reinterpret_cast<const char*>(reading.bytes), reading.length, &root);
    const Node owner{root};
    if (root != nullptr) {
        reading.result = objectFrom(root, 0);
    }
}

void* readOnThisThread(void* argument) {
    read(*static_cast<Reading*>(argument));
    return nullptr;
}

// False when no such thread can be made.
bool readOnDeepStack(Reading& reading) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return false;
    }
    pthread_t thread;
    const bool created = pthread_attr_setstacksize(&attributes, readerStackBytes) == 0 &&
                         pthread_create(&thread, &attributes, &readOnThisThread, &reading) == 0;
    pthread_attr_destroy(&attributes);
    if (created) {
        pthread_join(thread, nullptr);
    }
    return created;
}

// --- Writing XML

const char* kindName(TypeID type) {
    if (type == uuidGetTypeID()) {
        return "a UUID";
    }
    return "a URL";
}

// Null with `error` set when the object cannot be written.
Node nodeFrom(TypeRef object, std::string& error) {
    const TypeID type = getTypeID(object);
    if (type == stringGetTypeID()) {
        const auto text = stringGetUTF8(static_cast<StringRef>(object));
        if (text.find('\0') != std::string::npos) {
            error = "The property list holds a text with a NUL character, which no reader here takes.";
            return {};
        }
        return Node{plist_new_string(text.c_str())};
    }
    if (type == dataGetTypeID()) {
        const auto data = static_cast<DataRef>(object);
        return Node{plist_new_data(reinterpret_cast<const char*>(dataGetBytePtr(data)),
                                   static_cast<std::uint64_t>(dataGetLength(data)))};
    }
    if (type == numberGetTypeID()) {
        const auto number = static_cast<NumberRef>(object);
        return numberIsFloatType(number) ? Node{plist_new_real(*numberGetDouble(number))}
                                         : Node{plist_new_uint(std::bit_cast<std::uint64_t>(*numberGetInt64(number)))};
    }
    if (type == booleanGetTypeID()) {
        return Node{plist_new_bool(booleanGetValue(static_cast<BooleanRef>(object)) ? 1 : 0)};
    }
    if (type == arrayGetTypeID()) {
        const auto array = static_cast<ArrayRef>(object);
        Node node{plist_new_array()};
        for (Index i = 0; i < arrayGetCount(array); ++i) {
            Node item = nodeFrom(arrayGetValueAtIndex(array, i), error);
            if (!item) {
                return {};
            }
            plist_array_append_item(node.get(), item.release());
        }
        return node;
    }
    if (type == dictionaryGetTypeID()) {
        const auto dictionary = static_cast<DictionaryRef>(object);
        std::vector<std::pair<std::string, Index>> keys;
        for (Index i = 0; i < dictionaryGetCount(dictionary); ++i) {
            keys.emplace_back(stringGetUTF8(dictionaryGetKeyAtIndex(dictionary, i)), i);
        }
        std::sort(keys.begin(), keys.end());
        Node node{plist_new_dict()};
        for (const auto& [key, index] : keys) {
            if (key.find('\0') != std::string::npos) {
                error = "The property list holds a key with a NUL character, which no reader here takes.";
                return {};
            }
            Node item = nodeFrom(dictionaryGetValueAtIndex(dictionary, index), error);
            if (!item) {
                return {};
            }
            plist_dict_set_item(node.get(), key.c_str(), item.release());
        }
        return node;
    }
    error = std::string{"The property list holds "} + kindName(type) + ", which no property list can carry.";
    return {};
}

}  // namespace

PropertyListRef propertyListCreateWithData(DataRef data, PropertyListFormat* outFormat) {
    const std::size_t length = static_cast<std::size_t>(dataGetLength(data));
    if (length == 0 || length > std::numeric_limits<std::uint32_t>::max()) {
        return nullptr;
    }
    const std::span<const std::uint8_t> bytes{dataGetBytePtr(data), length};
    const bool binary = length >= binaryMagicSize && std::memcmp(bytes.data(), binaryMagic, binaryMagicSize) == 0;
    // Without shared objects a list builds at most one node per reference, and each reference takes a byte.
    if (binary && !detail::binaryListIsReadable(bytes, length, static_cast<std::size_t>(detail::maximumNesting) + 1)) {
        return nullptr;
    }
    // No XML document holds a NUL character; the reader would take one into a text (and end the process
    // reading it as a dictionary key).
    if (!binary && std::memchr(bytes.data(), 0, length) != nullptr) {
        return nullptr;
    }
    try {
        Reading reading{bytes.data(), static_cast<std::uint32_t>(length), {}};
        if (length <= inlineReadBytes || !readOnDeepStack(reading)) {
            read(reading);  // small, or no thread to be had: read here
        }
        if (reading.result && outFormat != nullptr) {
            *outFormat = binary ? PropertyListFormat::binary : PropertyListFormat::xml;
        }
        return reading.result.detach();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

DataRef propertyListCreateData(PropertyListRef propertyList, PropertyListFormat format, std::string* outError) {
    std::string error;
    DataRef result = nullptr;
    try {
        std::vector<std::uint8_t> binary;
        if (propertyList == nullptr) {
            error = "There is no property list to write.";
        } else if (format == PropertyListFormat::binary) {
            if (detail::writeBinaryList(propertyList, binary, error)) {
                result = dataCreate(binary.data(), static_cast<Index>(binary.size()));
            }
        } else if (Node root = nodeFrom(propertyList, error)) {
            char* bytes = nullptr;
            std::uint32_t length = 0;
            plist_to_xml(root.get(), &bytes, &length);
            const std::unique_ptr<char, MallocDelete> owner{bytes};
            if (bytes == nullptr) {
                error = "The property list could not be written.";
            } else {
                result = dataCreate(reinterpret_cast<const std::uint8_t*>(bytes), length);
            }
        }
    } catch (const std::bad_alloc&) {
        error = "The property list could not be written: out of memory.";
    }
    if (result == nullptr && outError != nullptr) {
        *outError = error.empty() ? "The property list could not be written." : error;
    }
    return result;
}

}  // namespace platform::cf
