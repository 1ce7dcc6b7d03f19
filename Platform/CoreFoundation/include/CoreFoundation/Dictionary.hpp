// Immutable dictionaries with text keys, kept in insertion order. A dictionary retains its keys and values.
// Equality ignores the order (same keys, equal values), and property lists write the keys sorted, so equal
// dictionaries give equal bytes.
#pragma once

#include <CoreFoundation/Base.hpp>
#include <CoreFoundation/String.hpp>

#include <initializer_list>
#include <span>
#include <string_view>

namespace platform::cf {

struct DictionaryObject;
using DictionaryRef = const DictionaryObject*;

struct DictionaryEntry {
    std::string_view key;
    TypeRef value;
};

TypeID dictionaryGetTypeID() noexcept;
// A key given twice keeps its first place and takes the last value. Null when a key is not well-formed
// UTF-8, a value is null, or the dictionary would nest containers more than 512 deep.
DictionaryRef dictionaryCreate(std::span<const DictionaryEntry> entries);
DictionaryRef dictionaryCreate(std::initializer_list<DictionaryEntry> entries);
// 0 for null.
Index dictionaryGetCount(DictionaryRef dictionary) noexcept;
// Borrowed references (valid while the dictionary lives); null when absent.
TypeRef dictionaryGetValue(DictionaryRef dictionary, std::string_view key) noexcept;
TypeRef dictionaryGetValue(DictionaryRef dictionary, StringRef key);
// In insertion order; null out of range.
StringRef dictionaryGetKeyAtIndex(DictionaryRef dictionary, Index index) noexcept;
TypeRef dictionaryGetValueAtIndex(DictionaryRef dictionary, Index index) noexcept;

}  // namespace platform::cf
