// Data objects: a private copy of the bytes in 16-byte aligned storage.
#include <CoreFoundation/Data.hpp>

#include "Object.hpp"

#include <cstring>
#include <memory>
#include <new>

namespace platform::cf {

// Holds an immutable run of bytes that belongs to the object. `dataCreate` checks its arguments
// and copies the bytes into aligned storage; the getters then read them without copying, so a
// returned pointer is good only while the data object lives.
struct DataObject final : detail::Object {
    DataObject(const std::uint8_t* source, Index count) : Object{detail::Kind::data, false}, length{count} {
        if (count > 0) {
            bytes.reset(new (std::align_val_t{16}) std::uint8_t[static_cast<std::size_t>(count)]);
            std::memcpy(bytes.get(), source, static_cast<std::size_t>(count));
        }
    }
    bool sameValue(const Object& other) const noexcept override {
        const auto& that = static_cast<const DataObject&>(other);
        return length == that.length &&
               (length == 0 || std::memcmp(bytes.get(), that.bytes.get(), static_cast<std::size_t>(length)) == 0);
    }

    struct AlignedDelete {
        // Storage from the aligned `new` has to go back through the delete of the same alignment;
        // the default deleter would not match.
        void operator()(std::uint8_t* p) const noexcept { ::operator delete[](p, std::align_val_t{16}); }
    };
    const Index length;
    std::unique_ptr<std::uint8_t[], AlignedDelete> bytes;
};

TypeID dataGetTypeID() noexcept { return static_cast<TypeID>(detail::Kind::data); }

DataRef dataCreate(const std::uint8_t* bytes, Index length) {
    // A null pointer is accepted with length 0, which makes an empty object that allocates no
    // storage.
    if (length < 0 || (bytes == nullptr && length > 0)) {
        return nullptr;
    }
    try {
        return new DataObject{bytes, length};
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

Index dataGetLength(DataRef data) noexcept { return data == nullptr ? 0 : data->length; }

// Null for empty data as well as for a null reference, so callers must go by the length.
const std::uint8_t* dataGetBytePtr(DataRef data) noexcept { return data == nullptr ? nullptr : data->bytes.get(); }

}  // namespace platform::cf
