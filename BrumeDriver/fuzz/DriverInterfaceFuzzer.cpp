// The plug-in interface as a hostile audio server would drive it: one driver per input, made by the factory,
// then a run of table operations with random objects, addresses, scopes, elements, sizes, qualifiers, data
// and I/O blocks, and finally released to zero. Caller buffers are exactly as large as the sizes passed and
// sit at odd addresses, so any copy past a size the driver was given, or any aligned read of client data,
// shows up under the sanitizers.
//
// Property-list references (the 'qmtr' value, the 'uidd' qualifier) can only be real objects: they are drawn
// from a pool of strings and data objects, one of which names a pair of real region files made here the way
// the engine makes them, so attachment, control topology and wide-ring I/O are reached too.
#include <AudioServerPlugIn/AudioServerPlugIn.hpp>
#include <BrumeCore/BoundedAudioRing.hpp>
#include <BrumeCore/SharedAudioLayout.hpp>
#include <BrumeCore/SharedMappedTransportPair.hpp>
#include <CoreFoundation/CoreFoundation.hpp>

#include "BrumeDriverInterface.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace asp = platform::audioserverplugin;
namespace cf = platform::cf;
using asp::fourCC;

// The selectors for sfmt, nsrt, lcsv and bcvl are listed twice, so each is drawn with a chance of
// 2 in 50 where the others get 1 in 50. The array size has to follow any change to the list.
constexpr std::array<std::uint32_t, 50> knownSelectors{
    fourCC("bcls"), fourCC("clas"), fourCC("stdv"), fourCC("lnam"), fourCC("lmak"), fourCC("ownd"), fourCC("dev#"),
    fourCC("uidd"), fourCC("uid "), fourCC("muid"), fourCC("tran"), fourCC("akin"), fourCC("clkd"), fourCC("hidn"),
    fourCC("livn"), fourCC("goin"), fourCC("ring"), fourCC("nsrt"), fourCC("nsr#"), fourCC("cust"), fourCC("qmtr"),
    fourCC("ctrl"), fourCC("stm#"), fourCC("dch2"), fourCC("dflt"), fourCC("sflt"), fourCC("ltnc"), fourCC("saft"),
    fourCC("srnd"), fourCC("sdir"), fourCC("term"), fourCC("schn"), fourCC("sact"), fourCC("sfmt"), fourCC("pft "),
    fourCC("sfma"), fourCC("pfta"), fourCC("cscp"), fourCC("celm"), fourCC("lcsv"), fourCC("lcdv"), fourCC("lcdr"),
    fourCC("lcsd"), fourCC("lcds"), fourCC("bcvl"), fourCC("zzzz"), fourCC("sfmt"), fourCC("nsrt"), fourCC("lcsv"),
    fourCC("bcvl"),
};
constexpr std::array<std::uint32_t, 4> knownScopes{fourCC("glob"), fourCC("inpt"), fourCC("outp"), fourCC("ptru")};
constexpr std::array<std::uint64_t, 4> knownActions{fourCC("QMSR"), fourCC("QMCH"), fourCC("QMCT"), fourCC("QMXX")};

// A successful read of one of these selectors hands the caller a string reference that
// getPropertyData must release. A text selector left out would show up as a leak, and a wrong one
// added would make it release bytes that are no reference.
bool returnsText(std::uint32_t selector) {
    return selector == fourCC("lnam") || selector == fourCC("lmak") || selector == fourCC("uid ") ||
           selector == fourCC("muid");
}

// Two region files as the engine makes them, with both output controls published; removed at exit.
struct Regions {
    std::string paths[2];
    std::array<std::uint8_t, 24> pair{};

    Regions() {
        std::mt19937_64 random{std::random_device{}()};
        const auto layout = *brume::SharedAudioLayout::make(16, 4096);
        const auto bytes = layout.mappedRegionByteCount();
        std::uint64_t identifiers[2] = {};
        for (int side = 0; side < 2; ++side) {
            // The shift clears the top bit and the OR sets the lowest, so the identifier is never
            // zero and fits in 63 bits: a draw of 0 becomes 1, and a draw of all ones becomes
            // 0x7FFFFFFFFFFFFFFF.
            identifiers[side] = (random() >> 1) | 1;
            paths[side] = brume::SharedMappedTransportPair::mappingName(identifiers[side]);
            // O_EXCL refuses a name that already exists, so a region belonging to another process
            // is never overwritten.
            const int fd = open(paths[side].c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            // The mode given to open is narrowed by the umask, while fchmod sets it exactly. The
            // file must also reach its full length before it is mapped, since touching pages past
            // its end would raise SIGBUS. A failed setup aborts, so no run goes ahead without real
            // regions.
            if (fd < 0 || fchmod(fd, 0666) != 0 || ftruncate(fd, bytes) != 0) {
                std::abort();
            }
            void* memory = mmap(nullptr, static_cast<std::size_t>(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (memory == MAP_FAILED) {
                std::abort();
            }
            // Side 0 is the input and side 1 the output, the same order in which the identifiers
            // are passed to makeWithMappingIdentifiers below.
            const auto direction = side == 0 ? brume::AudioDirection::input : brume::AudioDirection::output;
            auto ring = brume::BoundedAudioRing::initializeMappedRegion(memory, bytes, layout, direction);
            if (!ring) {
                std::abort();
            }
            ring->storeOutputControls({true, true, 0.5F, false}, true);
            // The ring works on the mapped memory, so it is dropped before the unmapping. The file
            // keeps the initialized contents after the close, until the destructor unlinks it.
            ring.reset();
            munmap(memory, static_cast<std::size_t>(bytes));
            close(fd);
        }
        const auto made = brume::SharedMappedTransportPair::makeWithMappingIdentifiers(
            identifiers[0], static_cast<std::uint64_t>(bytes), identifiers[1], static_cast<std::uint64_t>(bytes));
        // The pair is kept as plain bytes because it is handed over in two ways: wrapped in a data
        // object in the pool, and as a raw pointer in attachDirectly.
        std::memcpy(pair.data(), &*made, pair.size());
    }
    ~Regions() {
        for (const auto& path : paths) {
            unlink(path.c_str());
        }
    }
    // Built on first use and then shared by every input in the process, so whatever one input
    // writes into the region files can still be there for the next.
    static const Regions& instance() {
        static const Regions regions;
        return regions;
    }
};

// A host that accepts every request; the fuzzer performs or aborts the changes itself.
struct Host {
    asp::AudioServerPlugInHostInterface interface{
        [](asp::AudioServerPlugInHostRef, asp::AudioObjectID, std::uint32_t, const asp::AudioObjectPropertyAddress*) {
            return asp::OSStatus{0};
        },
        [](asp::AudioServerPlugInHostRef, asp::AudioObjectID, std::uint64_t, void*) { return asp::OSStatus{0}; }};
};

// Borrows the input and the driver and owns neither. It counts the references it adds, and the
// caller gives them back. Its host and pool are destroyed before the factory's reference is
// released, so the driver's destruction must not depend on either.
class Run {
public:
    Run(FuzzedDataProvider& in, asp::AudioServerPlugInDriverRef driver) : in_{in}, driver_{driver}, table_{**driver} {
        const auto& regions = Regions::instance();
        std::vector<std::uint8_t> random = in_.ConsumeBytes<std::uint8_t>(25);
        // ConsumeBytes returns fewer bytes when the input runs short. Padding with zeros keeps the
        // 23, 24 and 25 byte reads below inside the vector.
        random.resize(25);
        pool_.push_back(cf::stringCreateWithUTF8("com.northfen.Brume.driver"));
        pool_.push_back(cf::stringCreateWithUTF8(in_.ConsumeRandomLengthString(40)));
        // Index 2 must remain the real pair, because step() picks it by position. The three
        // objects after it hold input bytes at the pair's size, one byte more and one byte less,
        // to reach both the content and the length checks.
        pool_.push_back(cf::dataCreate(regions.pair.data(), 24));
        pool_.push_back(cf::dataCreate(random.data(), 24));
        pool_.push_back(cf::dataCreate(random.data(), 25));
        pool_.push_back(cf::dataCreate(random.data(), 23));
    }
    // Gives back only the pool's own references, so an object the driver wants to keep needs a
    // reference of the driver's own.
    ~Run() {
        for (const auto ref : pool_) {
            cf::release(ref);
        }
    }

    void step() {
        // One draw picks one of 24 operations, with 23 falling to the default. Nothing enforces an
        // order: Initialize may come late, repeatedly or not at all, and I/O may run without a
        // device or client. Renumbering the cases changes what saved inputs do.
        switch (in_.ConsumeIntegralInRange(0, 23)) {
            case 0: queryInterface(); break;
            case 1:
                table_.AddRef(driver_);
                ++extraReferences_;
                break;
            case 2:
                // Only references added during the run are given back here. Releasing the
                // factory's own would destroy the driver while later steps still use it.
                if (extraReferences_ > 0) {
                    table_.Release(driver_);
                    --extraReferences_;
                }
                break;
            case 3: table_.Initialize(driver_, in_.ConsumeBool() ? &host_.interface : nullptr); break;
            case 4: {
                asp::AudioObjectID id = 0;
                table_.CreateDevice(driver_, nullptr, nullptr, in_.ConsumeBool() ? &id : nullptr);
                break;
            }
            case 5: table_.DestroyDevice(driver_, object()); break;
            case 6: table_.AddDeviceClient(driver_, object(), nullptr); break;
            case 7: table_.RemoveDeviceClient(driver_, object(), nullptr); break;
            case 8: table_.PerformDeviceConfigurationChange(driver_, object(), action(), nullptr); break;
            case 9: table_.AbortDeviceConfigurationChange(driver_, object(), action(), nullptr); break;
            case 10: {
                const auto where = address();
                table_.HasProperty(driver_, object(), 0, in_.ConsumeBool() ? &where : nullptr);
                break;
            }
            case 11: {
                const auto where = address();
                bool settable = false;
                table_.IsPropertySettable(driver_, object(), 0, in_.ConsumeBool() ? &where : nullptr,
                                          in_.ConsumeBool() ? &settable : nullptr);
                break;
            }
            case 12: {
                const auto where = address();
                std::uint32_t size = 0;
                table_.GetPropertyDataSize(driver_, object(), 0, &where, 0, nullptr, in_.ConsumeBool() ? &size : nullptr);
                break;
            }
            case 13: getPropertyData(); break;
            case 14: setPropertyData(); break;
            case 15: table_.StartIO(driver_, object(), in_.ConsumeIntegralInRange<std::uint32_t>(0, 3)); break;
            case 16: table_.StopIO(driver_, object(), in_.ConsumeIntegralInRange<std::uint32_t>(0, 3)); break;
            case 17: {
                double sampleTime = 0;
                std::uint64_t hostTime = 0;
                std::uint64_t seed = 0;
                table_.GetZeroTimeStamp(driver_, object(), 0, in_.ConsumeBool() ? &sampleTime : nullptr, &hostTime,
                                        in_.ConsumeBool() ? &seed : nullptr);
                break;
            }
            case 18: {
                bool willDo = false;
                bool inPlace = false;
                table_.WillDoIOOperation(driver_, object(), 0, operation(), in_.ConsumeBool() ? &willDo : nullptr,
                                         &inPlace);
                break;
            }
            case 19: table_.BeginIOOperation(driver_, object(), 0, operation(), frames(), nullptr); break;
            case 20: doIOOperation(); break;
            case 21: table_.EndIOOperation(driver_, object(), 0, operation(), frames(), nullptr); break;
            case 22: attachDirectly(); break;
            default: {
                // The engine's pair through the property, as the engine hands it over.
                const asp::AudioObjectPropertyAddress pair{fourCC("qmtr"), fourCC("glob"), 0};
                // Object, selector, size and pool entry are all fixed, so attaching the real pair
                // takes a single draw and not a lucky combination of several. The value passed is
                // the address of the reference, hence the size of 8.
                const cf::TypeRef reference = pool_[2];
                table_.SetPropertyData(driver_, 2, 0, &pair, 0, nullptr, 8, &reference);
                break;
            }
        }
    }

    // References taken by AddRef and QueryInterface and not yet given back.
    int extraReferences() const noexcept { return extraReferences_; }

private:
    // Half the draws stay within 0 to 8, which includes the device 2 and streams 3 and 4 used
    // elsewhere in this class; the rest cover the full 32-bit range.
    std::uint32_t object() {
        return in_.ConsumeBool() ? in_.ConsumeIntegralInRange<std::uint32_t>(0, 8) : in_.ConsumeIntegral<std::uint32_t>();
    }
    std::uint64_t action() {
        return in_.ConsumeBool() ? in_.PickValueInArray(knownActions) : in_.ConsumeIntegral<std::uint64_t>();
    }
    std::uint32_t operation() {
        switch (in_.ConsumeIntegralInRange(0, 2)) {
            case 0: return asp::ioOperation::readInput;
            case 1: return asp::ioOperation::writeMix;
            default: return in_.ConsumeIntegral<std::uint32_t>();
        }
    }
    // The upper limit goes past the 4096 frames of the mapped regions, so blocks longer than the
    // ring are tried as well.
    std::uint32_t frames() { return in_.ConsumeIntegralInRange<std::uint32_t>(0, 5000); }
    // Each part comes from its known values nine times in ten. About 73 percent of addresses (0.9
    // cubed) therefore take all three from there, which lets most runs get past the address
    // checks.
    asp::AudioObjectPropertyAddress address() {
        const auto selector = in_.ConsumeIntegralInRange(0, 9) == 0 ? in_.ConsumeIntegral<std::uint32_t>()
                                                                    : in_.PickValueInArray(knownSelectors);
        const auto scope = in_.ConsumeIntegralInRange(0, 9) == 0 ? in_.ConsumeIntegral<std::uint32_t>()
                                                                 : in_.PickValueInArray(knownScopes);
        const auto element = in_.ConsumeIntegralInRange(0, 9) == 0 ? in_.ConsumeIntegral<std::uint32_t>() : 0u;
        return {selector, scope, element};
    }
    // One reference of the pool, or null, written at an odd address inside an 8-byte value.
    const std::uint8_t* referenceValue() {
        const cf::TypeRef reference =
            in_.ConsumeBool() ? nullptr : pool_[in_.ConsumeIntegralInRange<std::size_t>(0, pool_.size() - 1)];
        // The 8-byte reference fills positions 1 to 8 of the 9-byte holder exactly. The next call
        // overwrites it, so the pointer is good for one table operation.
        std::memcpy(referenceHolder_.data() + 1, &reference, sizeof reference);
        return referenceHolder_.data() + 1;
    }
    // `size` bytes at an odd address with nothing readable after them.
    const std::uint8_t* bytes(std::size_t size) {
        // Short input is padded with zeros first, and then one byte is put in front. A size of 4
        // gives five bytes with the data at positions 1 to 4; a size of 0 gives a non-null pointer
        // with nothing to read. The next call reuses the buffer and invalidates the pointer.
        scratch_ = in_.ConsumeBytes<std::uint8_t>(size);
        scratch_.resize(size);
        scratch_.insert(scratch_.begin(), 0);
        return scratch_.data() + 1;
    }

    void queryInterface() {
        cf::UUIDBytes uuid{};
        switch (in_.ConsumeIntegralInRange(0, 2)) {
            case 0: uuid = asp::driverInterfaceUUID; break;
            case 1: uuid = asp::baseInterfaceUUID; break;
            default: {
                const auto raw = in_.ConsumeBytes<std::uint8_t>(16);
                // Fewer than 16 bytes may be left in the input; the rest of the UUID then stays
                // zero.
                std::copy(raw.begin(), raw.end(), uuid.bytes.begin());
            }
        }
        void* out = nullptr;
        // A successful query adds a reference just as AddRef does, so it goes into the same count.
        // A refused one must not, or the final releases would be one too many.
        if (table_.QueryInterface(driver_, uuid, in_.ConsumeBool() ? &out : nullptr) == 0) {
            ++extraReferences_;
        }
    }

    void getPropertyData() {
        const auto where = address();
        const auto qualifierSize = in_.ConsumeBool() ? 8u : in_.ConsumeIntegralInRange<std::uint32_t>(0, 16);
        // Eight bytes may be taken for an object reference and followed, so that size is always
        // filled from the pool or with null, never with random bytes. Other sizes can carry
        // arbitrary data.
        const std::uint8_t* qualifier = qualifierSize == 8 ? referenceValue() : bytes(qualifierSize);
        if (in_.ConsumeBool()) {
            // The size is left as it was, so the driver also sees a null qualifier that claims a
            // non-zero length.
            qualifier = nullptr;
        }
        const auto inSize = in_.ConsumeIntegralInRange<std::uint32_t>(0, 2400);
        // The extra leading byte puts the output at an odd address while its end still meets the
        // end of the vector. An inSize of 0 leaves a valid pointer with no room behind it.
        std::vector<std::uint8_t> out(std::size_t{inSize} + 1);
        auto* outData = in_.ConsumeIntegralInRange(0, 9) == 0 ? nullptr : out.data() + 1;
        std::uint32_t outSize = 0;
        const auto status = table_.GetPropertyData(driver_, object(), 0, &where, qualifierSize, qualifier, inSize,
                                                   in_.ConsumeIntegralInRange(0, 9) == 0 ? nullptr : &outSize, outData);
        // The reference is released only when the call succeeded and reported a full 8 bytes;
        // otherwise the buffer holds nothing that could be read as a reference. It is copied out
        // with memcpy because of the odd address.
        if (status == 0 && returnsText(where.mSelector) && outSize == sizeof(cf::StringRef) && outData != nullptr) {
            cf::StringRef text = nullptr;
            std::memcpy(&text, outData, sizeof text);
            cf::release(text);
        }
    }

    void setPropertyData() {
        const auto where = address();
        const auto inSize = in_.ConsumeIntegralInRange<std::uint32_t>(0, 48);
        // An 8-byte value for this selector is an object reference, so it must come from the pool.
        // Every other combination gets raw bytes, including wrong sizes for this same selector.
        const std::uint8_t* data = where.mSelector == fourCC("qmtr") && inSize == 8 ? referenceValue() : bytes(inSize);
        table_.SetPropertyData(driver_, object(), 0, &where, 0, nullptr, inSize, in_.ConsumeIntegralInRange(0, 9) == 0 ? nullptr : data);
    }

    void doIOOperation() {
        // Holds 131072 floats, enough for the longest block of 5000 frames at 16 channels, which
        // needs 80000. It is static, so it is allocated once and keeps what earlier reads left in
        // it.
        static std::vector<float> buffer(32 * 4096, 0.25F);
        const auto stream = in_.ConsumeBool() ? in_.ConsumeIntegralInRange<std::uint32_t>(3, 4)
                                              : in_.ConsumeIntegral<std::uint32_t>();
        // Nine calls in ten address the device; the others pass 3, which is a stream number, in
        // the device's place.
        table_.DoIOOperation(driver_, in_.ConsumeIntegralInRange(0, 9) == 0 ? 3 : 2, stream, 0, operation(), frames(),
                             nullptr, in_.ConsumeIntegralInRange(0, 9) == 0 ? nullptr : buffer.data(), nullptr);
    }

    void attachDirectly() {
        // The entry point takes no size, so the array must cover both start positions: 24 bytes
        // from offset 4 end at 28, inside the 32. The 8-byte alignment of the array guarantees
        // that offset 4 is misaligned for a 64-bit field.
        alignas(8) std::array<std::uint8_t, 32> pair{};
        if (in_.ConsumeBool()) {
            std::memcpy(pair.data(), Regions::instance().pair.data(), 24);
        } else {
            const auto raw = in_.ConsumeBytes<std::uint8_t>(24);
            std::copy(raw.begin(), raw.end(), pair.begin());
        }
        // This path skips the property code and its checks on selector, size and object type, so
        // the entry point has to validate the bytes on its own.
        Brume_AttachMappedTransportPair(brume::BrumeDriverInterface::stateOf(driver_),
                                        in_.ConsumeBool() ? pair.data() : pair.data() + 4);
    }

    FuzzedDataProvider& in_;
    asp::AudioServerPlugInDriverRef driver_;
    const asp::AudioServerPlugInDriverInterface& table_;
    Host host_;
    std::vector<cf::TypeRef> pool_;
    std::array<std::uint8_t, 9> referenceHolder_{};
    std::vector<std::uint8_t> scratch_;
    int extraReferences_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in{data, size};
    // The constant UUID is not owned by the caller, so it is not released here.
    auto* driver = static_cast<asp::AudioServerPlugInDriverRef>(
        BrumeFactory(nullptr, cf::uuidGetConstantUUIDWithBytes(asp::plugInTypeUUID)));
    if (driver == nullptr) {
        __builtin_trap();
    }
    const auto release = (*driver)->Release;
    {
        Run run{in, driver};
        // An empty input runs no step and only creates and releases a driver. The cap of 64 keeps
        // one long input from taking too much time.
        for (int steps = 0; steps < 64 && in.remaining_bytes() > 0; ++steps) {
            run.step();
        }
        // With two AddRef steps and one Release step, one extra reference is left. The loop
        // returns it, which brings the count from 2 down to the factory's 1.
        for (int extra = run.extraReferences(); extra > 0; --extra) {
            release(driver);
        }
    }
    // Any result other than zero means the driver kept or lost count of a reference during the
    // run, and the trap turns that into a reported crash.
    if (release(driver) != 0) {
        __builtin_trap();  // the factory's reference was the last one
    }
    return 0;
}
