// Readable speaker names in test failure messages.
#pragma once

#include <BrumeCore/Speaker.hpp>

#include <ostream>

namespace brume {

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Speaker; elsewhere a failed comparison would not pick it up. The raw number follows the name,
// so Speaker::lfe, whose raw value is 4, prints as lfe(4).
inline void PrintTo(Speaker speaker, std::ostream* out) {
    // Stays in place when the value matches no case, for example one cast from an unlisted number;
    // the number in parentheses still identifies it.
    const char* name = "?";
    switch (speaker) {
        case Speaker::left: name = "left"; break;
        case Speaker::right: name = "right"; break;
        case Speaker::center: name = "center"; break;
        case Speaker::lfe: name = "lfe"; break;
        case Speaker::sideLeft: name = "sideLeft"; break;
        case Speaker::sideRight: name = "sideRight"; break;
        case Speaker::rearLeft: name = "rearLeft"; break;
        case Speaker::rearRight: name = "rearRight"; break;
        case Speaker::wideLeft: name = "wideLeft"; break;
        case Speaker::wideRight: name = "wideRight"; break;
        case Speaker::topFrontLeft: name = "topFrontLeft"; break;
        case Speaker::topFrontRight: name = "topFrontRight"; break;
        case Speaker::topMiddleLeft: name = "topMiddleLeft"; break;
        case Speaker::topMiddleRight: name = "topMiddleRight"; break;
        case Speaker::topRearLeft: name = "topRearLeft"; break;
        case Speaker::topRearRight: name = "topRearRight"; break;
        case Speaker::mono: name = "mono"; break;
    }
    *out << name << '(' << rawValue(speaker) << ')';
}

}  // namespace brume
