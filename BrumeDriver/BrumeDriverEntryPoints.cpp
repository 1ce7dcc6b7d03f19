// The exported entry points: argument and state checks, then the registry, the device, the property table
// and writes, or the I/O folders.
#include "BrumeDriverEntryPoints.hpp"

#include <BrumeCore/SharedMappedTransportPair.hpp>

#include "BrumeDriverState.hpp"
#include "DriverContract.hpp"
#include "DriverObjectID.hpp"
#include "DriverPropertyTable.hpp"
#include "DriverPropertyWrites.hpp"
#include "DriverStatus.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <exception>

namespace asp = platform::audioserverplugin;
namespace cf = platform::cf;

using brume::BrumeDriverState;
using brume::DriverDevice;
namespace DriverStatus = brume::DriverStatus;
namespace DriverObjectID = brume::DriverObjectID;

namespace {

// Property work may allocate; running out of memory becomes a refusal, never an exception across the boundary.
template <typename Operation>
asp::OSStatus guarded(Operation&& operation) noexcept {
    // The wrapped operation must throw only types derived from std::exception. Anything else would
    // pass this handler, meet noexcept and terminate the host process.
    try {
        return operation();
    } catch (const std::exception&) {
        return DriverStatus::illegalOperation;
    }
}

// Used by the abort path alone; the perform path hands its action straight to the device. A new
// change action has to be added here too, or its abort is refused.
bool isChangeAction(std::uint64_t action) {
    return action == DriverDevice::sampleRateChangeAction || action == DriverDevice::streamChannelsChangeAction ||
           action == DriverDevice::outputControlsChangeAction;
}

// Puts two results in one integer: status 1 with size 4 becomes 0x0000000100000004, and status 0
// leaves just the size. The unsigned casts keep a negative status to its own 32 bits, so the shift
// works on plain bits. The getPropertyDataSize adapter takes the halves apart again.
std::int64_t packedSize(std::int32_t status, std::uint32_t size) {
    return static_cast<std::int64_t>((std::uint64_t{static_cast<std::uint32_t>(status)} << 32) | size);
}

}  // namespace

extern "C" {

// release() gives up the smart pointer's ownership, so the caller holds a raw state that has to
// end in Brume_Destroy.
BrumeDriverState* Brume_Create(cf::AllocatorRef, cf::UUIDRef) { return BrumeDriverState::make().release(); }

// Doesn't look at the reference count, so the caller must know that nobody else still uses the
// state. Null is fine, because deleting null does nothing.
void Brume_Destroy(BrumeDriverState* state) { delete state; }

std::uint32_t Brume_AddRef(BrumeDriverState* state) { return state == nullptr ? 0 : state->addReference(); }

// Reports the count but drops the reachedZero flag, and never destroys the state. The table's
// release adapter calls releaseReference itself because it needs that flag.
std::uint32_t Brume_Release(BrumeDriverState* state) { return state == nullptr ? 0 : state->releaseReference().count; }

asp::OSStatus Brume_Initialize(BrumeDriverState* state, asp::AudioServerPlugInHostRef host) {
    if (state == nullptr) {
        return DriverStatus::illegalOperation;
    }
    // The device receives its host before the state is marked initialized. Brume_DoIOOperation
    // refuses to work until that mark is set, so I/O can't get ahead of this step.
    state->device().initialize(host);
    state->setInitialized();
    return DriverStatus::noErr;
}

bool Brume_HasProperty(BrumeDriverState* state, std::uint32_t objectID, std::uint32_t scope, std::uint32_t selector) {
    if (state == nullptr) {
        return false;
    }
    // The guarded helper returns a status, which would not fit a bool, so this function catches
    // for itself and answers a failed lookup as a missing property.
    try {
        return brume::DriverPropertyTable::hasProperty(state->objects(), objectID, scope, selector);
    } catch (const std::exception&) {
        return false;
    }
}

bool Brume_IsPropertySettable(BrumeDriverState* state, std::uint32_t objectID, std::uint32_t scope,
                              std::uint32_t selector) {
    if (state == nullptr) {
        return false;
    }
    // A failed lookup reads as not settable, the answer that invites no write.
    try {
        return brume::DriverPropertyTable::isPropertySettable(state->objects(), objectID, scope, selector);
    } catch (const std::exception&) {
        return false;
    }
}

std::int64_t Brume_GetPropertyDataSize(BrumeDriverState* state, std::uint32_t objectID, std::uint32_t scope,
                                       std::uint32_t selector) {
    if (state == nullptr) {
        // The refusal travels in the high half with a size of 0, so callers have to check the
        // status before they use the size.
        return packedSize(DriverStatus::illegalOperation, 0);
    }
    try {
        const auto result = brume::DriverPropertyTable::propertyDataSize(state->objects(), objectID, scope, selector);
        return packedSize(result.status, result.size);
    } catch (const std::exception&) {
        return packedSize(DriverStatus::illegalOperation, 0);
    }
}

asp::OSStatus Brume_GetPropertyData(BrumeDriverState* state, std::uint32_t objectID, std::uint32_t scope,
                                    std::uint32_t selector, std::uint32_t inSize, std::uint32_t* outSize,
                                    void* outData) {
    // A read without a qualifier is the same read with an empty one, so both entry points share
    // one path and one set of checks.
    return Brume_GetPropertyDataWithQualifier(state, objectID, scope, selector, 0, nullptr, inSize, outSize, outData);
}

asp::OSStatus Brume_GetPropertyDataWithQualifier(BrumeDriverState* state, std::uint32_t objectID, std::uint32_t scope,
                                                 std::uint32_t selector, std::uint32_t qualifierSize,
                                                 const void* qualifier, std::uint32_t inSize, std::uint32_t* outSize,
                                                 void* outData) {
    if (state == nullptr) {
        return DriverStatus::illegalOperation;
    }
    return guarded([&] {
        return brume::DriverPropertyTable::getPropertyData(state->objects(), objectID, scope, selector, qualifierSize,
                                                           qualifier, inSize, outSize, outData);
    });
}

asp::OSStatus Brume_SetPropertyData(BrumeDriverState* state, std::uint32_t objectID, std::uint32_t scope,
                                    std::uint32_t selector, std::uint32_t dataSize, const void* data) {
    if (state == nullptr) {
        return DriverStatus::illegalOperation;
    }
    return guarded([&] {
        return brume::DriverPropertyWrites::setPropertyData(state->objects(), objectID, scope, selector, dataSize, data);
    });
}

asp::OSStatus Brume_PerformConfigurationChange(BrumeDriverState* state, std::uint64_t action) {
    if (state == nullptr) {
        return DriverStatus::illegalOperation;
    }
    // The action is not checked here; whatever status the device returns for it goes back to the
    // caller.
    return guarded([&] { return state->device().performConfigurationChange(action); });
}

asp::OSStatus Brume_AbortConfigurationChange(BrumeDriverState* state, std::uint64_t action) {
    // The device's abort call gives no status to pass on, so an unknown action has to be turned
    // away before it.
    if (state == nullptr || !isChangeAction(action)) {
        return DriverStatus::illegalOperation;
    }
    state->device().abortConfigurationChange(action);
    return DriverStatus::noErr;
}

asp::OSStatus Brume_GetZeroTimestamp(BrumeDriverState* state, double* outSampleTime, std::uint64_t* outHostTime,
                                     std::uint64_t* outSeed) {
    // Every output pointer is checked before anything is written, so a refused call leaves all
    // three values untouched.
    if (state == nullptr || outSampleTime == nullptr || outHostTime == nullptr || outSeed == nullptr) {
        return DriverStatus::illegalOperation;
    }
    // The stamp is read once and then split up, so sample time, host time and seed belong to the
    // same reading.
    const auto stamp = state->device().zeroTimestamp();
    *outSampleTime = stamp.sampleTime;
    *outHostTime = stamp.hostTime;
    *outSeed = stamp.seed;
    return DriverStatus::noErr;
}

asp::OSStatus Brume_DoIOOperation(BrumeDriverState* state, std::uint32_t streamID, std::uint32_t operation,
                                  std::uint32_t frames, void* buffer) {
    // An uninitialized state is refused even when no frames are asked for, because this check
    // comes before the zero-frame shortcut.
    if (state == nullptr || buffer == nullptr || !state->initialized()) {
        return DriverStatus::illegalOperation;
    }
    // An empty request succeeds before the stream and the operation are looked at, so 0 frames on
    // an unknown stream still gives noErr.
    if (frames == 0) {
        return DriverStatus::noErr;
    }
    // The limit itself is allowed; one frame more is refused before the transport or the buffer is
    // touched.
    if (frames > brume::DriverContract::maximumFramesPerOperation) {
        return DriverStatus::badPropertySize;
    }
    if (streamID != DriverObjectID::inputStream && streamID != DriverObjectID::outputStream) {
        return DriverStatus::unsupportedOperation;
    }
    auto& device = state->device();
    // Only two stream IDs get past the check above, so "not input" means the output stream from
    // here on.
    const bool input = streamID == DriverObjectID::inputStream;
    // The only lock on this path: one read of the width.
    const auto width = (input ? device.inputStream() : device.outputStream())->channels();
    // The width decides how samples are laid out in the caller's buffer. It is read once and used
    // for the whole operation, so a channel change midway can't alter the layout halfway through.
    if (!brume::DriverContract::acceptsChannelCount(width)) {
        return DriverStatus::illegalOperation;
    }
    // Input runs from the transport into the buffer. The device is told the frame count before the
    // folder reads, so keep these two calls in this order.
    if (input && operation == asp::ioOperation::readInput) {
        device.prepareInputRead(frames);
        state->inputFolder().readInputUnfolded(*device.inputTransport(), static_cast<float*>(buffer), frames, width);
        return DriverStatus::noErr;
    }
    // Output runs the other way: the host's mix is only read, hence the const cast, and goes to
    // the output transport.
    if (!input && operation == asp::ioOperation::writeMix) {
        state->outputFolder().writeMixFolded(*device.outputTransport(), static_cast<const float*>(buffer), frames,
                                             width);
        return DriverStatus::noErr;
    }
    // Reached when the operation doesn't match the stream's direction, for example writeMix on the
    // input stream, or when it is neither of the two.
    return DriverStatus::unsupportedOperation;
}

asp::OSStatus Brume_AttachMappedTransportPair(BrumeDriverState* state, const void* pair) {
    // Alignment is tested on the address itself: with 8-byte alignment, an address ending in 0x4
    // leaves a remainder of 4 and is refused.
    if (state == nullptr || pair == nullptr ||
        reinterpret_cast<std::uintptr_t>(pair) % brume::SharedMappedTransportPair::wireAlignment != 0) {
        return DriverStatus::illegalOperation;
    }
    std::array<std::uint8_t, brume::SharedMappedTransportPair::wireSize> bytes{};
    // The record is copied out first, so the field check and the attach both see the same bytes
    // even if the caller's memory changes meanwhile. The bit_cast needs the array to be exactly as
    // large as the record.
    std::memcpy(bytes.data(), pair, bytes.size());
    const auto record = std::bit_cast<brume::SharedMappedTransportPair>(bytes);
    // The device is given the record only after its tagged fields have passed.
    if (!record.hasValidTaggedWireFields()) {
        return DriverStatus::illegalOperation;
    }
    // The device answers with a bool, so every refusal to attach looks the same to the caller:
    // illegalOperation.
    return guarded([&] {
        return state->device().attachMappedTransportPair(record) ? DriverStatus::noErr : DriverStatus::illegalOperation;
    });
}

asp::OSStatus Brume_StartIO(BrumeDriverState* state, std::uint32_t deviceID, std::uint32_t clientID) {
    // A missing state answers badObject here, as a wrong device ID does, and not the
    // illegalOperation that most other entry points give.
    if (state == nullptr || deviceID != DriverObjectID::device) {
        return DriverStatus::badObject;
    }
    return guarded([&] { return state->device().startIO(clientID); });
}

asp::OSStatus Brume_StopIO(BrumeDriverState* state, std::uint32_t deviceID, std::uint32_t clientID) {
    // Same rule as for starting: only the one device ID is accepted, and the client ID goes to the
    // device unchecked.
    if (state == nullptr || deviceID != DriverObjectID::device) {
        return DriverStatus::badObject;
    }
    return guarded([&] { return state->device().stopIO(clientID); });
}

}  // extern "C"
