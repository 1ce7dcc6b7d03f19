// RouteLevels: the peak levels of one route before and after its plug-in chain, as the routeLevel event
// carries them. JSON: {"raw": number, "post": number}. Checks nothing itself; the event checks the range.
#pragma once

#include <BrumeCore/JsonReader.hpp>
#include <BrumeCore/JsonWriter.hpp>

namespace brume {

struct RouteLevels {
    float raw = 0;   // before the chain, 0...1
    float post = 0;  // after the chain, 0...1

    static RouteLevels decode(const JsonValueReader& reader);
    void encode(JsonEncoder& encoder) const;
    JsonValue encode() const;

    bool operator==(const RouteLevels&) const = default;
};

}  // namespace brume
