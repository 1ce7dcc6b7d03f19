// Property-list serialisation over the Core Foundation writer, with the platform's error object for what
// cannot be written.
#include <Foundation/PropertyListSerialization.hpp>

#include <CoreFoundation/PropertyList.hpp>

#include <string>

namespace platform::foundation {

namespace {

// Turns a property list into bytes by mapping the requested format to the Core Foundation one,
// calling its writer and copying the result out. Each failure returns no value and passes through
// this helper, which fills the caller's error only when a place for it was given. On success the
// error is left untouched, so callers must judge by the returned value.
void fail(ErrorRef* error, std::string description) {
    if (error != nullptr) {
        *error = std::make_shared<const Error>(PropertyListSerialization::errorDomain,
                                               PropertyListSerialization::writeInvalidError, std::move(description));
    }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> PropertyListSerialization::dataWithPropertyList(cf::PropertyListRef list,
                                                                                       PropertyListFormat format,
                                                                                       std::uint64_t,
                                                                                       ErrorRef* error) {
    cf::PropertyListFormat written{};
    switch (format) {
    case PropertyListFormat::xml:
        written = cf::PropertyListFormat::xml;
        break;
    case PropertyListFormat::binary:
        written = cf::PropertyListFormat::binary;
        break;
    // Any other format value stops here, before the writer is called, and its number goes into the
    // message.
    default:
        fail(error, "Property lists cannot be written in the format " +
                        std::to_string(static_cast<std::uint64_t>(format)) + ".");
        return std::nullopt;
    }
    std::string why;
    // adopt() takes over the reference the create call returns, so it is released on every way
    // out.
    const auto data = cf::Retained<cf::DataRef>::adopt(cf::propertyListCreateData(list, written, &why));
    if (!data) {
        fail(error, why.empty() ? std::string{"The property list could not be written."} : why);
        return std::nullopt;
    }
    const auto* bytes = cf::dataGetBytePtr(data.get());
    // The bytes belong to data, which is released on return, so the result has to be a copy.
    return std::vector<std::uint8_t>(bytes, bytes + cf::dataGetLength(data.get()));
}

}  // namespace platform::foundation
