// Dictionary objects: entries in insertion order, and their keys' texts sorted for look-up.
#include <CoreFoundation/Dictionary.hpp>

#include "Object.hpp"

#include <algorithm>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::cf {

// Keeps an immutable map from text to object in two forms: `entries`, in the order keys were first
// given, serves access by index, and `byKey` serves look-up by binary search. `dictionaryCreate`
// builds both together, retaining the values and making its own key strings, and nothing changes
// them afterwards, so the positions in `byKey` stay valid. The getters hand out references without
// retaining them, so these last only as long as the dictionary unless the caller retains them.
struct DictionaryObject final : detail::Object {
    struct Entry {
        Retained<StringRef> key;
        Retained<TypeRef> value;
    };
    // (key text, entry position), sorted by text.
    using KeyIndex = std::vector<std::pair<std::string, std::size_t>>;

    DictionaryObject(std::vector<Entry> e, KeyIndex i, Index n)
        : Object{detail::Kind::dictionary, false}, entries{std::move(e)}, byKey{std::move(i)}, depth{n} {}

    const Entry* find(std::string_view key) const noexcept {
        const auto found = std::lower_bound(byKey.begin(), byKey.end(), key,
                                            [](const auto& slot, std::string_view k) { return slot.first < k; });
        // The search stops at the first key not less than the one sought, which may be a larger
        // one, hence the comparison. With "b" added before "a", finding "a" reads slot ("a", 1)
        // and returns `entries[1]`.
        return found != byKey.end() && found->first == key ? &entries[found->second] : nullptr;
    }
    bool sameValue(const Object& other) const noexcept override {
        const auto& that = static_cast<const DictionaryObject&>(other);
        // Keys are unique within a dictionary, so equal sizes and every key found on the other
        // side mean the same key set. Insertion order does not count.
        if (byKey.size() != that.byKey.size()) {
            return false;
        }
        for (const auto& [key, position] : byKey) {
            const Entry* theirs = that.find(key);
            if (theirs == nullptr || !equal(entries[position].value.get(), theirs->value.get())) {
                return false;
            }
        }
        return true;
    }
    Index nesting() const noexcept override { return depth; }

    const std::vector<Entry> entries;
    const KeyIndex byKey;
    const Index depth;
};

TypeID dictionaryGetTypeID() noexcept { return static_cast<TypeID>(detail::Kind::dictionary); }

DictionaryRef dictionaryCreate(std::span<const DictionaryEntry> entries) {
    Index deepest = 0;
    for (const auto& entry : entries) {
        if (entry.value == nullptr) {
            return nullptr;
        }
        deepest = std::max(deepest, detail::object(entry.value)->nesting());
    }
    // The new dictionary is one level deeper than its deepest value: 511 is still accepted and
    // gives 512, while 512 is refused.
    if (deepest >= detail::maximumNesting) {
        return nullptr;
    }
    try {
        std::vector<DictionaryObject::Entry> kept;
        DictionaryObject::KeyIndex byKey;
        kept.reserve(entries.size());
        byKey.reserve(entries.size());
        // The views point into the caller's key texts, which need to last only for this call.
        std::unordered_map<std::string_view, std::size_t> seen;
        for (const auto& entry : entries) {
            const auto [found, added] = seen.try_emplace(entry.key, kept.size());
            if (!added) {
                // A repeated key keeps its first position and takes the last value: a=1, b=2, a=3
                // gives a=3, b=2.
                kept[found->second].value = Retained<TypeRef>::retaining(entry.value);
                continue;
            }
            auto key = Retained<StringRef>::adopt(stringCreateWithUTF8(entry.key));
            // One key that cannot be made into a string fails the whole dictionary; `kept`
            // releases what it has retained so far.
            if (!key) {
                return nullptr;
            }
            // Must come before the push into `kept`, whose size is the position the entry is about
            // to take.
            byKey.emplace_back(std::string{entry.key}, kept.size());
            kept.push_back({std::move(key), Retained<TypeRef>::retaining(entry.value)});
        }
        // `find` needs this order. It can wait until here because duplicates are caught through
        // `seen`.
        std::sort(byKey.begin(), byKey.end());
        return new DictionaryObject{std::move(kept), std::move(byKey), deepest + 1};
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

DictionaryRef dictionaryCreate(std::initializer_list<DictionaryEntry> entries) {
    return dictionaryCreate(std::span<const DictionaryEntry>{entries.begin(), entries.size()});
}

Index dictionaryGetCount(DictionaryRef dictionary) noexcept {
    return dictionary == nullptr ? 0 : static_cast<Index>(dictionary->entries.size());
}

TypeRef dictionaryGetValue(DictionaryRef dictionary, std::string_view key) noexcept {
    if (dictionary == nullptr) {
        return nullptr;
    }
    const auto* entry = dictionary->find(key);
    return entry == nullptr ? nullptr : entry->value.get();
}

TypeRef dictionaryGetValue(DictionaryRef dictionary, StringRef key) {
    return key == nullptr ? nullptr : dictionaryGetValue(dictionary, std::string_view{stringGetUTF8(key)});
}

StringRef dictionaryGetKeyAtIndex(DictionaryRef dictionary, Index index) noexcept {
    // A null dictionary counts 0 entries, so every index is refused before the pointer is used.
    if (index < 0 || index >= dictionaryGetCount(dictionary)) {
        return nullptr;
    }
    return dictionary->entries[static_cast<std::size_t>(index)].key.get();
}

TypeRef dictionaryGetValueAtIndex(DictionaryRef dictionary, Index index) noexcept {
    if (index < 0 || index >= dictionaryGetCount(dictionary)) {
        return nullptr;
    }
    return dictionary->entries[static_cast<std::size_t>(index)].value.get();
}

}  // namespace platform::cf
