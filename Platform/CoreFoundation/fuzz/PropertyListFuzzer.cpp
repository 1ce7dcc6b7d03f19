// Property-list reader on arbitrary bytes: never a crash, and whatever it reads writes as binary bytes that
// read back as an equal object and write again as the same bytes.
#include <CoreFoundation/CoreFoundation.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace cf = platform::cf;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const auto data = cf::Retained<cf::DataRef>::adopt(cf::dataCreate(bytes, static_cast<cf::Index>(size)));
    const auto list = cf::Retained<cf::TypeRef>::adopt(cf::propertyListCreateWithData(data.get()));
    if (!list) {
        return 0;
    }
    const auto binary = cf::Retained<cf::DataRef>::adopt(cf::propertyListCreateData(list.get(), cf::PropertyListFormat::binary));
    (void)cf::Retained<cf::DataRef>::adopt(cf::propertyListCreateData(list.get(), cf::PropertyListFormat::xml));
    if (!binary) {
        std::abort();  // whatever is read can be written
    }
    const auto back = cf::Retained<cf::TypeRef>::adopt(cf::propertyListCreateWithData(binary.get()));
    if (!cf::equal(back.get(), list.get())) {
        std::abort();
    }
    const auto again = cf::Retained<cf::DataRef>::adopt(cf::propertyListCreateData(back.get(), cf::PropertyListFormat::binary));
    if (cf::dataGetLength(again.get()) != cf::dataGetLength(binary.get()) ||
        std::memcmp(cf::dataGetBytePtr(again.get()), cf::dataGetBytePtr(binary.get()),
                    static_cast<std::size_t>(cf::dataGetLength(binary.get()))) != 0) {
        std::abort();
    }
    return 0;
}
