// The server's reading of a driver's answers: a driver whose every size, status and value comes from the
// input is loaded, published and asked what the engine asks (device list, UID look-up, stream
// configuration, streams, controls, formats, defaults) and unloaded again; nothing may crash or overrun.
// Text answers stay real strings (or failures): a driver's references are trusted, its numbers are not.
#include "PlugIn.hpp"
#include "Server.hpp"

#include <HAL/HAL.hpp>

#include <CoreFoundation/String.hpp>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

namespace asp = platform::audioserverplugin;
namespace hal = platform::hal;
namespace cf = platform::cf;

// The driver's functions can be called from different threads, and each read moves the provider's
// position, so all reads go through this lock.
std::mutex inputLock;
// Points at a local of the running fuzz call, so the driver's functions may be called only between
// its being set and cleared there.
FuzzedDataProvider* input = nullptr;

// One bit decides on success first. A plain random 32-bit status would almost never be 0, and the
// code behind a successful answer would hardly be reached.
asp::OSStatus status() {
    const std::lock_guard guard{inputLock};
    return input->ConsumeBool() ? 0 : input->ConsumeIntegral<asp::OSStatus>();
}

// The range includes both ends, so number(1) is a coin toss. Once the input is used up, it answers
// 0.
std::uint32_t number(std::uint32_t maximum) {
    const std::lock_guard guard{inputLock};
    return input->ConsumeIntegralInRange<std::uint32_t>(0, maximum);
}

// The values of these properties are string references, not plain bytes; random bytes would be
// followed as a pointer. data() uses this to make real strings and ask() to release them.
bool isText(std::uint32_t selector) {
    return selector == asp::fourCC("uid ") || selector == asp::fourCC("lnam") || selector == asp::fourCC("lmak");
}

asp::AudioServerPlugInDriverInterface table{};
// A driver is handled as a pointer to a pointer to its function table, so this variable gives the
// factory an address to return.
asp::AudioServerPlugInDriverInterface* reference = &table;

std::uint32_t addRef(void*) { return 2; }
// The driver is static and nothing is ever freed, so the counts are constants; this one stays
// above zero, as if another reference always remained.
std::uint32_t release(void*) { return 1; }
std::int32_t queryInterface(void* driver, cf::UUIDBytes, void** out) {
    *out = driver;
    return 0;
}
asp::OSStatus initialize(asp::AudioServerPlugInDriverRef, asp::AudioServerPlugInHostRef) { return 0; }
bool hasProperty(asp::AudioServerPlugInDriverRef, asp::AudioObjectID, pid_t, const asp::AudioObjectPropertyAddress*) {
    return number(1) == 1;
}
asp::OSStatus isSettable(asp::AudioServerPlugInDriverRef, asp::AudioObjectID, pid_t,
                         const asp::AudioObjectPropertyAddress*, bool* out) {
    *out = number(1) == 1;
    return status();
}
// The size is drawn independently of what data() later claims, so the server meets answers that
// disagree: 96 bytes announced here, for instance, and 300 claimed there.
asp::OSStatus dataSize(asp::AudioServerPlugInDriverRef, asp::AudioObjectID, pid_t,
                       const asp::AudioObjectPropertyAddress*, std::uint32_t, const void*, std::uint32_t* out) {
    *out = number(96);  // a few dozen ids at most: each listed device gets an I/O thread
    return status();
}
asp::OSStatus data(asp::AudioServerPlugInDriverRef, asp::AudioObjectID, pid_t,
                   const asp::AudioObjectPropertyAddress* address, std::uint32_t, const void*, std::uint32_t inSize,
                   std::uint32_t* outSize, void* out) {
    // Drawn before anything is written and returned at the end, so a plain value can arrive
    // together with a failure status, and the server has to cope with both.
    const auto result = status();
    if (isText(address->mSelector)) {
        // A string is created only when its reference can be handed over; otherwise it would have
        // no owner and leak. On failure neither the buffer nor the size is touched.
        if (inSize >= 8 && out != nullptr && result == 0) {
            // With just two texts to choose from, devices often answer with the same UID, and one
            // device may change its answer between calls.
            const auto text = cf::stringCreateWithUTF8(number(1) == 1 ? "fuzz.device" : "other");
            std::memcpy(out, &text, sizeof text);
            *outSize = 8;
        }
        return result;
    }
    // The claim ignores the buffer, but the copy does not: with inSize 8 and a claim of 300, at
    // most 8 bytes are written while *outSize says 300. The driver itself never overruns, so an
    // overrun that is found comes from the reader.
    const auto claimed = number(512);
    std::vector<std::uint8_t> bytes;
    {
        // Taken only now because number() locks the same mutex, which is not recursive; calling it
        // under this guard would deadlock.
        const std::lock_guard guard{inputLock};
        bytes = input->ConsumeBytes<std::uint8_t>(std::min(claimed, inSize));
    }
    if (out != nullptr && !bytes.empty()) {
        std::memcpy(out, bytes.data(), bytes.size());
    }
    *outSize = claimed;
    return result;
}
asp::OSStatus setData(asp::AudioServerPlugInDriverRef, asp::AudioObjectID, pid_t,
                      const asp::AudioObjectPropertyAddress*, std::uint32_t, const void*, std::uint32_t, const void*) {
    return status();
}

void* factory(cf::AllocatorRef, cf::UUIDRef) {
    table.QueryInterface = queryInterface;
    table.AddRef = addRef;
    table.Release = release;
    table.Initialize = initialize;
    table.HasProperty = hasProperty;
    table.IsPropertySettable = isSettable;
    table.GetPropertyDataSize = dataSize;
    table.GetPropertyData = data;
    table.SetPropertyData = setData;
    return &reference;
}

// Asks as a client would, first for the size and then for the data, and ignores failures: only a
// crash or an impossible size counts.
void ask(hal::AudioObjectID object, std::uint32_t selector, std::uint32_t scope) {
    const asp::AudioObjectPropertyAddress where{selector, scope, 0};
    std::uint32_t size = 0;
    hal::AudioObjectGetPropertyDataSize(object, &where, 0, nullptr, &size);
    // The size comes from the driver's answer, so it is capped. The 8 extra bytes leave room for a
    // string reference even if the size query fails and leaves 0; a size of 96 gives a buffer of
    // 104.
    std::vector<std::uint8_t> buffer(std::min<std::uint32_t>(size, 4096) + 8);
    size = static_cast<std::uint32_t>(buffer.size());
    // A text answer hands its reference to the caller, who has to release it; without this the
    // strings would pile up over the runs. The size check makes sure that a whole reference was
    // delivered.
    if (hal::AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, buffer.data()) == 0 && isText(selector) &&
        size == 8) {
        cf::StringRef text = nullptr;
        std::memcpy(&text, buffer.data(), sizeof text);
        cf::release(text);
    }
    if (size > buffer.size()) {
        std::abort();  // the caller's buffer is all there is
    }
    hal::AudioObjectHasProperty(object, &where);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider provider{bytes, size};
    input = &provider;
    auto& server = hal::detail::Server::shared();
    // Runs on the server's queue and waits, so the driver's objects are published before the first
    // question. If the driver is refused, the questions are still asked, without its devices.
    server.queue()->sync([&] {
        auto loaded = hal::detail::PlugIn::adopt(factory, nullptr, "fuzz");
        if (auto* plugIn = std::get_if<std::shared_ptr<hal::detail::PlugIn>>(&loaded)) {
            server.addPlugIn(*plugIn);
            (*plugIn)->publish();
        }
    });
    const auto scopes = {hal::scope::global, hal::scope::input, hal::scope::output};
    std::uint32_t count = 0;
    const asp::AudioObjectPropertyAddress devices{hal::property::devices, hal::scope::global, 0};
    std::vector<hal::AudioObjectID> ids(64);
    // Carries the buffer's size in bytes on the way in, room for 64 ids, and the bytes written on
    // the way out, which the division turns back into a number of ids.
    count = static_cast<std::uint32_t>(ids.size() * sizeof(hal::AudioObjectID));
    hal::AudioObjectGetPropertyData(hal::systemObject, &devices, 0, nullptr, &count, ids.data());
    ids.resize(count / sizeof(hal::AudioObjectID));
    for (const auto device : ids) {
        for (const auto scope : scopes) {
            for (const auto selector : {hal::property::streamConfiguration, hal::property::streams,
                                        hal::property::controlList, hal::property::ownedObjects}) {
                ask(device, selector, scope);
            }
        }
        for (const auto selector : {hal::property::deviceUID, hal::property::name, hal::property::nominalSampleRate,
                                    hal::property::owner}) {
            ask(device, selector, hal::scope::global);
        }
        const asp::AudioObjectPropertyAddress streams{hal::property::streams, hal::scope::global, 0};
        std::vector<hal::AudioObjectID> streamIDs(16);
        count = static_cast<std::uint32_t>(streamIDs.size() * sizeof(hal::AudioObjectID));
        // The list is cut to the returned size only on success, since a failed call gives no ids
        // to ask about.
        if (hal::AudioObjectGetPropertyData(device, &streams, 0, nullptr, &count, streamIDs.data()) == 0) {
            streamIDs.resize(count / sizeof(hal::AudioObjectID));
            for (const auto stream : streamIDs) {
                ask(stream, hal::property::virtualFormat, hal::scope::global);
                ask(stream, hal::property::owner, hal::scope::global);
            }
        }
    }
    // Must come before the pointer is cleared: unloading may still call the driver's functions,
    // and these read from the input. The provider itself ends with this call.
    hal::test::reset();
    input = nullptr;
    return 0;
}
