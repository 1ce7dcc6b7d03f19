// UUID objects, and the table of interned constant UUIDs.
#include <CoreFoundation/UUID.hpp>

#include "Object.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <new>

namespace platform::cf {

// Makes UUID objects of two sorts: counted ones, new on each call, and constants interned in one
// process-wide table keyed by their bytes. The table owns its constants and marks them immortal,
// so repeated lookups of the same bytes share one pointer.
struct UUIDObject final : detail::Object {
    UUIDObject(const UUIDBytes& value, bool immortal) : Object{detail::Kind::uuid, immortal}, bytes{value} {}
    bool sameValue(const Object& other) const noexcept override {
        return bytes == static_cast<const UUIDObject&>(other).bytes;
    }
    const UUIDBytes bytes;
};

namespace {

struct ConstantTable {
    std::mutex lock;
    std::map<std::array<std::uint8_t, 16>, std::unique_ptr<UUIDObject>> entries;
};

ConstantTable& constants() {
    // Never destroyed: constant UUIDs stay valid while other static objects shut down.
    static auto* table = new ConstantTable;
    return *table;
}

}  // namespace

TypeID uuidGetTypeID() noexcept { return static_cast<TypeID>(detail::Kind::uuid); }

UUIDRef uuidCreateFromUUIDBytes(const UUIDBytes& bytes) noexcept { return new (std::nothrow) UUIDObject{bytes, false}; }

UUIDRef uuidGetConstantUUIDWithBytes(const UUIDBytes& bytes) {
    auto& table = constants();
    // Held across both lookup and insertion, so two threads asking for the same new bytes get the
    // same object.
    const std::lock_guard guard{table.lock};
    // Indexing inserts a null entry for unseen bytes. If the allocation below throws, that entry
    // stays null and the next call fills it.
    auto& entry = table.entries[bytes.bytes];
    if (!entry) {
        entry = std::make_unique<UUIDObject>(bytes, true);
    }
    return entry.get();
}

UUIDBytes uuidGetUUIDBytes(UUIDRef uuid) noexcept { return uuid == nullptr ? UUIDBytes{} : uuid->bytes; }

}  // namespace platform::cf
