// The factory and the table's adapters, in the table's order.
#include "BrumeDriverInterface.hpp"

#include <BrumeCore/FourCharCode.hpp>
#include <CoreFoundation/Data.hpp>

#include "BrumeDriverState.hpp"
#include "DriverObjectID.hpp"
#include "DriverStatus.hpp"

#include <cstdlib>
#include <cstring>
#include <exception>

namespace asp = platform::audioserverplugin;
namespace cf = platform::cf;

namespace brume::BrumeDriverInterface {

using asp::AudioObjectID;
using asp::AudioObjectPropertyAddress;
using asp::AudioServerPlugInDriverRef;
using asp::OSStatus;

// Checks the reference and the table before following them. An empty reserved slot simply comes
// back as null, which the Brume_* entry points handle, so most adapters pass the result on
// untested. It reads the table's memory, so it must not be called once the last release has freed
// it.
BrumeDriverState* stateOf(const void* driver) noexcept {
    const auto* reference = static_cast<const asp::AudioServerPlugInDriverInterface* const*>(driver);
    if (reference == nullptr || *reference == nullptr) {
        return nullptr;
    }
    return static_cast<BrumeDriverState*>((*reference)->reserved);
}

namespace {

// The one selector whose value setPropertyData has to unwrap before forwarding it.
constexpr std::uint32_t transportPair = fourCharCode("qmtr");

// Builds a UUID object from the raw bytes so that Core Foundation can compare it with the known
// one. The created object is owned here and released by the Retained wrapper; the constant UUID
// follows the Get rule and must not be released. If creation or comparison fails, the answer is
// "no match", so the caller sees an unsupported interface.
bool isInterface(const cf::UUIDBytes& requested, const cf::UUIDBytes& known) noexcept {
    const auto uuid = cf::Retained<cf::UUIDRef>::adopt(cf::uuidCreateFromUUIDBytes(requested));
    if (!uuid) {
        return false;
    }
    try {
        return cf::equal(uuid.get(), cf::uuidGetConstantUUIDWithBytes(known));
    } catch (const std::exception&) {
        return false;
    }
}

std::int32_t queryInterface(void* driver, cf::UUIDBytes interfaceID, void** outInterface) {
    if (outInterface == nullptr) {
        return asp::status::parameterError;
    }
    *outInterface = nullptr;
    // The output was cleared just before, so a caller that asks for an unknown interface is left
    // with null and not with a stale pointer.
    if (!isInterface(interfaceID, asp::driverInterfaceUUID) && !isInterface(interfaceID, asp::baseInterfaceUUID)) {
        return asp::status::noInterface;
    }
    // Each successful query hands out one more reference, which the caller must give back through
    // Release. Both accepted interface IDs lead to the same pointer, because one table serves them
    // both.
    Brume_AddRef(stateOf(driver));
    *outInterface = driver;
    return DriverStatus::noErr;
}

std::uint32_t addRef(void* driver) { return Brume_AddRef(stateOf(driver)); }

std::uint32_t release(void* driver) {
    // The state is looked up once, while the table is still there, and null ends the call before
    // any counting.
    auto* state = stateOf(driver);
    if (state == nullptr) {
        return 0;
    }
    const auto result = state->releaseReference();
    // Tests the flag and not a count of 0, since a surplus release also answers 0 and must not
    // free anything a second time.
    if (result.reachedZero) {
        auto** reference = static_cast<asp::AudioServerPlugInDriverInterface**>(driver);
        // The table pointer is read before anything is freed, because it is stored in the
        // reference. The state goes first, then the table that pointed to it, then the reference.
        // Both blocks came from calloc, so they go back through free.
        auto* table = *reference;
        Brume_Destroy(state);
        std::free(table);
        std::free(reference);
    }
    // The count comes from the saved result, so this line is valid even after the state has been
    // destroyed.
    return result.count;
}

OSStatus initialize(AudioServerPlugInDriverRef driver, asp::AudioServerPlugInHostRef host) {
    return Brume_Initialize(stateOf(driver), host);
}

// Creates nothing: the device already lives inside the driver state, so the description and client
// info are ignored and the fixed device ID is handed out.
OSStatus createDevice(AudioServerPlugInDriverRef driver, cf::TypeRef, const asp::AudioServerPlugInClientInfo*,
                      AudioObjectID* outDeviceID) {
    if (outDeviceID == nullptr || driver == nullptr || stateOf(driver) == nullptr) {
        return DriverStatus::illegalOperation;
    }
    *outDeviceID = DriverObjectID::device;
    return DriverStatus::noErr;
}

// The counterpart destroys nothing either. The device goes away with the state at the last
// release, and only the ID is checked.
OSStatus destroyDevice(AudioServerPlugInDriverRef, AudioObjectID deviceID) {
    return deviceID == DriverObjectID::device ? DriverStatus::noErr : DriverStatus::badObject;
}

// Fills both the AddDeviceClient and the RemoveDeviceClient slot. No client is recorded, so adding
// and removing come down to the same check.
OSStatus deviceClient(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, const asp::AudioServerPlugInClientInfo*) {
    return deviceID == DriverObjectID::device && stateOf(driver) != nullptr ? DriverStatus::noErr
                                                                             : DriverStatus::badObject;
}

// The device ID and the change info are dropped; the action number alone says which change to
// carry out.
OSStatus performDeviceConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID, std::uint64_t action,
                                          void*) {
    return Brume_PerformConfigurationChange(stateOf(driver), action);
}

OSStatus abortDeviceConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID, std::uint64_t action, void*) {
    return Brume_AbortConfigurationChange(stateOf(driver), action);
}

bool hasProperty(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t,
                 const AudioObjectPropertyAddress* address) {
    // Properties exist on the main element only, so an address with any other element is answered
    // without asking the property table.
    if (address == nullptr || address->mElement != asp::mainElement) {
        return false;
    }
    return Brume_HasProperty(stateOf(driver), objectID, address->mScope, address->mSelector);
}

// The output is set to false before the element check, so it holds a defined value on every path
// past the null checks. A missing state shows up as "not settable" with noErr, because
// Brume_IsPropertySettable returns a bool and no status.
OSStatus isPropertySettable(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t,
                            const AudioObjectPropertyAddress* address, bool* outIsSettable) {
    if (address == nullptr || outIsSettable == nullptr) {
        return DriverStatus::illegalOperation;
    }
    *outIsSettable = false;
    if (address->mElement != asp::mainElement) {
        return DriverStatus::unknownProperty;
    }
    *outIsSettable = Brume_IsPropertySettable(stateOf(driver), objectID, address->mScope, address->mSelector);
    return DriverStatus::noErr;
}

OSStatus getPropertyDataSize(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t,
                             const AudioObjectPropertyAddress* address, std::uint32_t, const void*,
                             std::uint32_t* outSize) {
    if (address == nullptr || outSize == nullptr) {
        return DriverStatus::illegalOperation;
    }
    // The size is set to 0 along with the error, so a caller that skips the status doesn't go on
    // with an old value.
    if (address->mElement != asp::mainElement) {
        *outSize = 0;
        return DriverStatus::unknownProperty;
    }
    // Splits the packed answer: 0x0000000100000004 gives size 4 from the low half and status 1
    // from the high half. The value is made unsigned first so that the right shift brings in zeros
    // and no copies of the sign bit.
    const auto packed =
        static_cast<std::uint64_t>(Brume_GetPropertyDataSize(stateOf(driver), objectID, address->mScope, address->mSelector));
    *outSize = static_cast<std::uint32_t>(packed & 0xFFFFFFFFu);
    return static_cast<OSStatus>(static_cast<std::uint32_t>(packed >> 32));
}

OSStatus getPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t,
                         const AudioObjectPropertyAddress* address, std::uint32_t qualifierSize, const void* qualifier,
                         std::uint32_t inSize, std::uint32_t* outSize, void* outData) {
    // A null data pointer is accepted only together with a size of 0, where there is no room to
    // write anything anyway.
    if (address == nullptr || outSize == nullptr || (inSize != 0 && outData == nullptr)) {
        return DriverStatus::illegalOperation;
    }
    if (address->mElement != asp::mainElement) {
        *outSize = 0;
        return DriverStatus::unknownProperty;
    }
    return Brume_GetPropertyDataWithQualifier(stateOf(driver), objectID, address->mScope, address->mSelector,
                                              qualifierSize, qualifier, inSize, outSize, outData);
}

// 'qmtr' arrives as one property-list reference to a data object holding the 24-byte pair.
OSStatus setTransportPair(BrumeDriverState* state, AudioObjectID objectID, std::uint32_t scope, std::uint32_t inSize,
                          const void* inData) {
    // The object is checked before the scope, so a wrong object gives badObject whatever its scope
    // is.
    if (objectID != DriverObjectID::device) {
        return DriverStatus::badObject;
    }
    if (scope != asp::scope::global) {
        return DriverStatus::unknownProperty;
    }
    // The size expected here is that of one reference, 8 bytes on a 64-bit system, and not the 24
    // bytes of the pair it leads to.
    if (inSize != sizeof(cf::PropertyListRef) || inData == nullptr) {
        return DriverStatus::badPropertySize;
    }
    cf::PropertyListRef value = nullptr;
    // Copied byte by byte because inData is an untyped pointer with no promise about its
    // alignment.
    std::memcpy(&value, inData, sizeof value);
    // A property-list reference may also be a string, number, array or dictionary. The type ID has
    // to match before the cast below, or the data functions would be called on the wrong kind of
    // object.
    if (value == nullptr || cf::getTypeID(value) != cf::dataGetTypeID()) {
        return DriverStatus::badPropertySize;
    }
    const auto data = static_cast<cf::DataRef>(value);
    // Requires the exact length: a shorter object would make the copy below read past its end, and
    // a longer one is not a pair.
    if (cf::dataGetLength(data) != 24) {
        return DriverStatus::badPropertySize;
    }
    // The data object's bytes needn't start on an 8-byte boundary, but the entry point expects an
    // aligned pair, so they are moved into a local buffer that has one.
    alignas(8) std::uint8_t pair[24];
    std::memcpy(pair, cf::dataGetBytePtr(data), sizeof pair);
    // From here on the pair travels as raw bytes, the form Brume_SetPropertyData takes for this
    // selector.
    return Brume_SetPropertyData(state, DriverObjectID::device, scope, transportPair, sizeof pair, pair);
}

OSStatus setPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t,
                         const AudioObjectPropertyAddress* address, std::uint32_t, const void*, std::uint32_t inSize,
                         const void* inData) {
    if (address == nullptr) {
        return DriverStatus::illegalOperation;
    }
    if (address->mElement != asp::mainElement) {
        return DriverStatus::unknownProperty;
    }
    // All other selectors carry plain bytes and are forwarded as they came, with size and pointer
    // checks left to the property writes.
    if (address->mSelector != transportPair) {
        return Brume_SetPropertyData(stateOf(driver), objectID, address->mScope, address->mSelector, inSize, inData);
    }
    return setTransportPair(stateOf(driver), objectID, address->mScope, inSize, inData);
}

// The device ID is passed along because Brume_StartIO does the checking.
OSStatus startIO(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, std::uint32_t clientID) {
    return Brume_StartIO(stateOf(driver), deviceID, clientID);
}

OSStatus stopIO(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, std::uint32_t clientID) {
    return Brume_StopIO(stateOf(driver), deviceID, clientID);
}

// The device ID and the client ID are ignored: the state has a single device, and all clients get
// the same time stamps.
OSStatus getZeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID, std::uint32_t, double* outSampleTime,
                          std::uint64_t* outHostTime, std::uint64_t* outSeed) {
    return Brume_GetZeroTimestamp(stateOf(driver), outSampleTime, outHostTime, outSeed);
}

// The answer depends on the operation ID alone. It must agree with what Brume_DoIOOperation
// accepts, so a new operation has to be added in both places.
OSStatus willDoIOOperation(AudioServerPlugInDriverRef, AudioObjectID deviceID, std::uint32_t, std::uint32_t operationID,
                           bool* outWillDo, bool* outWillDoInPlace) {
    if (outWillDo == nullptr || outWillDoInPlace == nullptr) {
        return DriverStatus::illegalOperation;
    }
    if (deviceID != DriverObjectID::device) {
        return DriverStatus::badObject;
    }
    // One flag feeds both answers: each supported operation works in place on the main buffer,
    // which is why doIOOperation ignores the secondary one.
    const bool willDo = operationID == asp::ioOperation::readInput || operationID == asp::ioOperation::writeMix;
    *outWillDo = willDo;
    *outWillDoInPlace = willDo;
    return DriverStatus::noErr;
}

// Fills both the BeginIOOperation and the EndIOOperation slot. Nothing has to be set up or torn
// down around an operation, so only the device ID is checked.
OSStatus beginOrEndIOOperation(AudioServerPlugInDriverRef, AudioObjectID deviceID, std::uint32_t, std::uint32_t,
                               std::uint32_t, const asp::AudioServerPlugInIOCycleInfo*) {
    return deviceID == DriverObjectID::device ? DriverStatus::noErr : DriverStatus::badObject;
}

OSStatus doIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, AudioObjectID streamID, std::uint32_t,
                       std::uint32_t operationID, std::uint32_t frames, const asp::AudioServerPlugInIOCycleInfo*,
                       void* mainBuffer, void*) {
    // Checked here because Brume_DoIOOperation takes no device ID and can only judge the stream.
    if (deviceID != DriverObjectID::device) {
        return DriverStatus::badObject;
    }
    return Brume_DoIOOperation(stateOf(driver), streamID, operationID, frames, mainBuffer);
}

}  // namespace

}  // namespace brume::BrumeDriverInterface

extern "C" void* BrumeFactory(cf::AllocatorRef allocator, cf::UUIDRef requestedType) {
    namespace adapters = brume::BrumeDriverInterface;
    // The type is compared before anything is allocated, so a refused request has nothing to clean
    // up. An exception from the comparison counts as a mismatch and doesn't reach the host.
    try {
        if (requestedType == nullptr ||
            !cf::equal(requestedType, cf::uuidGetConstantUUIDWithBytes(asp::plugInTypeUUID))) {
            return nullptr;
        }
    } catch (const std::exception&) {
        return nullptr;
    }
    auto* state = Brume_Create(allocator, requestedType);
    auto* table = static_cast<asp::AudioServerPlugInDriverInterface*>(
        std::calloc(1, sizeof(asp::AudioServerPlugInDriverInterface)));
    // A separate block for the pointer to the table: the host's driver reference is a pointer to a
    // pointer, so the middle link needs an address that lives as long as the driver.
    auto** reference = static_cast<asp::AudioServerPlugInDriverInterface**>(
        std::calloc(1, sizeof(asp::AudioServerPlugInDriverInterface*)));
    // The three allocations are tested together, and one cleanup serves every mix of failures,
    // since free and Brume_Destroy both accept null.
    if (state == nullptr || table == nullptr || reference == nullptr) {
        std::free(reference);
        std::free(table);
        Brume_Destroy(state);
        return nullptr;
    }
    *table = asp::AudioServerPlugInDriverInterface{
        .reserved = state,
        .QueryInterface = adapters::queryInterface,
        .AddRef = adapters::addRef,
        .Release = adapters::release,
        .Initialize = adapters::initialize,
        .CreateDevice = adapters::createDevice,
        .DestroyDevice = adapters::destroyDevice,
        .AddDeviceClient = adapters::deviceClient,
        .RemoveDeviceClient = adapters::deviceClient,
        .PerformDeviceConfigurationChange = adapters::performDeviceConfigurationChange,
        .AbortDeviceConfigurationChange = adapters::abortDeviceConfigurationChange,
        .HasProperty = adapters::hasProperty,
        .IsPropertySettable = adapters::isPropertySettable,
        .GetPropertyDataSize = adapters::getPropertyDataSize,
        .GetPropertyData = adapters::getPropertyData,
        .SetPropertyData = adapters::setPropertyData,
        .StartIO = adapters::startIO,
        .StopIO = adapters::stopIO,
        .GetZeroTimeStamp = adapters::getZeroTimeStamp,
        .WillDoIOOperation = adapters::willDoIOOperation,
        .BeginIOOperation = adapters::beginOrEndIOOperation,
        .DoIOOperation = adapters::doIOOperation,
        .EndIOOperation = adapters::beginOrEndIOOperation,
    };
    *reference = table;
    // The state starts with a count of 1, and that reference now belongs to the caller. If no
    // further references are taken, a single Release frees everything made here.
    return reference;
}
