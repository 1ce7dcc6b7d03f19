// Discovery reading what devices answer: every value a device gives for its device list, stream
// configuration, rates, preferred layout, stereo pair and output controls comes from the input (as exact
// bytes of any length, or as a status), and the engine asks what it asks of a device; nothing may crash,
// overrun or loop. Text properties stay the device's own: their references are trusted, their numbers not.
#include <Routing/PhysicalDeviceFormatDiscovery.hpp>
#include <Routing/PhysicalDeviceIOError.hpp>

#include <HAL/HAL.hpp>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

namespace {

namespace hal = platform::hal;
namespace discovery = brume::PhysicalDeviceFormatDiscovery;
using hal::fourCC;

hal::AudioObjectID setUp() {
    hal::test::PhysicalDeviceDescription description{"fuzz.device", "Fuzz", "Maker"};
    description.setInputChannels(2);
    description.setOutputChannels(2);
    return hal::test::addPhysicalDevice(description);
}

struct Planted {
    hal::AudioObjectID object;
    hal::AudioObjectPropertyAddress address;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const hal::AudioObjectID device = setUp();
    FuzzedDataProvider input(data, size);
    const std::uint32_t outp = fourCC("outp");
    const std::uint32_t inpt = fourCC("inpt");
    const std::uint32_t glob = fourCC("glob");
    const Planted planted[] = {
        {hal::systemObject, {fourCC("dev#"), glob, 0}},    {hal::systemObject, {fourCC("dOut"), glob, 0}},
        {device, {fourCC("slay"), outp, 0}},               {device, {fourCC("slay"), inpt, 0}},
        {device, {fourCC("nsrt"), glob, 0}},               {device, {fourCC("nsr#"), glob, 0}},
        {device, {fourCC("srnd"), outp, 0}},               {device, {fourCC("dch2"), outp, 0}},
        {device, {fourCC("vmvc"), outp, 0}},               {device, {fourCC("mute"), outp, 0}},
        {device, {fourCC("stm#"), outp, 0}},
    };
    for (const auto& p : planted) {
        switch (input.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
            break;  // the device's own answer
        case 1: {
            const auto length = input.ConsumeIntegralInRange<std::size_t>(0, 70000);
            hal::test::overridePropertyValue(p.object, p.address, input.ConsumeBytes<std::uint8_t>(length));
            break;
        }
        default:
            hal::test::injectStatus(p.object, p.address.mSelector, hal::test::PropertyOperation::get,
                                    input.ConsumeIntegral<hal::OSStatus>() | 1);
            break;
        }
    }

    discovery::allDevices();
    for (const auto direction : {brume::AudioDirection::input, brume::AudioDirection::output}) {
        discovery::devices(direction);
        try {
            discovery::channelCount(device, direction);
        } catch (const brume::PhysicalDeviceIOError&) {
        }
        try {
            discovery::discoverFormat("fuzz.device", direction);
        } catch (const brume::PhysicalDeviceIOError&) {
        }
        discovery::preferredLayout(device, direction);
        discovery::speakers("fuzz.device", direction);
        discovery::preferredStereoPair(device, direction);
        discovery::firstStream(device, direction);
    }
    discovery::availableRates(device);
    discovery::readOutputControls(device);
    discovery::defaultDevice(brume::AudioDirection::output);

    for (const auto& p : planted) {
        hal::test::clearPropertyValueOverride(p.object, p.address);
        hal::test::clearInjectedStatus(p.object, p.address.mSelector, hal::test::PropertyOperation::get);
    }
    return 0;
}
