// JsonCoding<T>: the hook by which a type gives its JSON form to the reader and the writer.
//
// Specialise it for a type (the way for enumerations):
//     template <> struct JsonCoding<AudioDirection> {
//         static AudioDirection decode(const JsonValueReader& reader);
//         static JsonValue encode(const AudioDirection& value);
//     };
// or give a class the members `static T decode(const JsonValueReader&)` and `JsonValue encode() const`.
// Either is found by JsonValueReader::decode<T>(), JsonKeyedReader::require<T>() and friends, and by
// toJsonValue(), JsonObjectWriter::write() and encodeJson().
#pragma once

namespace brume {

template <typename T>
struct JsonCoding {};

}  // namespace brume
