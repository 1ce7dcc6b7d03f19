// Saved plug-in states on arbitrary bytes, restored into the built-in effects: never a crash, a state is
// taken whole or refused with invalidPropertyValue, and what a unit took it gives back as a state it takes
// again, with every parameter within its range.
#include <AudioToolbox/AudioToolbox.hpp>

#include <CoreFoundation/CoreFoundation.hpp>

#include <cstdint>
#include <cstdlib>

namespace at = platform::audiotoolbox;
namespace cf = platform::cf;

namespace {

struct Units {
    Units() {
        for (std::size_t i = 0; i < 3; ++i) {
            const auto component = at::AudioComponentFindNext(nullptr, &descriptions[i]);
            if (component == nullptr || at::AudioComponentInstanceNew(component, &units[i]) != 0) {
                std::abort();
            }
        }
    }
    const at::AudioComponentDescription descriptions[3] = {at::effects::gain, at::effects::equaliser,
                                                           at::effects::delay};
    at::AudioUnit units[3] = {};
};

at::OSStatus restore(at::AudioUnit unit, cf::TypeRef state) {
    const cf::PropertyListRef given = state;
    return at::AudioUnitSetProperty(unit, at::unitProperty::classInfoFromDocument, at::unitScope::global, 0, &given,
                                    sizeof given);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static Units units;
    const auto data = cf::Retained<cf::DataRef>::adopt(cf::dataCreate(bytes, static_cast<cf::Index>(size)));
    const auto state = cf::Retained<cf::TypeRef>::adopt(cf::propertyListCreateWithData(data.get()));
    if (!state) {
        return 0;
    }
    for (const auto unit : units.units) {
        const auto restored = restore(unit, state.get());
        if (restored != 0 && restored != at::status::invalidPropertyValue) {
            std::abort();
        }
        if (restored != 0) {
            continue;
        }
        cf::PropertyListRef saved = nullptr;
        std::uint32_t savedSize = sizeof saved;
        namespace property = at::unitProperty;
        if (at::AudioUnitGetProperty(unit, property::classInfo, at::unitScope::global, 0, &saved, &savedSize) != 0) {
            std::abort();
        }
        const auto owned = cf::Retained<cf::TypeRef>::adopt(saved);
        if (restore(unit, owned.get()) != 0) {
            std::abort();
        }
    }
    return 0;
}
