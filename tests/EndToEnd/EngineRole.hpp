// What the engine does to the virtual device, played by the test: it creates the two region files (mode
// 0666, new random identifiers, formatted as 16-channel rings of 4096-frame blocks), hands them to the
// driver through 'qmtr' as one reference to a 24-byte data object, consumes the output ring, produces into
// the input ring, and publishes output controls in the output region's header. Also the fixture that loads
// the real driver bundle into the simulated server.
#pragma once

#include "HALTestSupport.hpp"

#include <BrumeCore/AudioDirection.hpp>
#include <BrumeCore/BoundedAudioRing.hpp>
#include <BrumeCore/SharedAudioLayout.hpp>
#include <BrumeCore/SharedMappedTransportPair.hpp>
#include <BrumeCore/SharedOutputControlState.hpp>

#include <CoreFoundation/Data.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <random>
#include <stdexcept>

namespace endtoend {

using namespace haltest;

inline const std::filesystem::path driverBundle{BRUME_DRIVER_BUNDLE_DIR};
inline constexpr const char* virtualDeviceUID = "com.northfen.Brume.driver";
inline constexpr std::uint32_t transportProperty = fourCC("qmtr");
inline const brume::SharedAudioLayout ringLayout = *brume::SharedAudioLayout::make(16, 4096);

class EngineRole {
public:
    EngineRole() : input_(create(brume::AudioDirection::input)), output_(create(brume::AudioDirection::output)) {}
    ~EngineRole() {
        for (auto* region : {&input_, &output_}) {
            region->ring.reset();
            munmap(region->address, static_cast<std::size_t>(region->bytes));
            close(region->descriptor);
            unlink(region->path.c_str());
        }
    }
    EngineRole(const EngineRole&) = delete;
    EngineRole& operator=(const EngineRole&) = delete;

    // Writes 'qmtr' on the device: the driver maps both files and swaps its rings over to them.
    OSStatus attach(AudioObjectID device) const {
        const auto pair = brume::SharedMappedTransportPair::makeWithMappingIdentifiers(
            input_.identifier, static_cast<std::uint64_t>(input_.bytes), output_.identifier,
            static_cast<std::uint64_t>(output_.bytes));
        std::array<std::uint8_t, brume::SharedMappedTransportPair::wireSize> bytes{};
        std::memcpy(bytes.data(), &*pair, bytes.size());
        const auto data = cf::Retained<cf::DataRef>::adopt(cf::dataCreate(bytes.data(), static_cast<cf::Index>(bytes.size())));
        const auto reference = data.get();
        const auto where = address(transportProperty);
        return hal::AudioObjectSetPropertyData(device, &where, 0, nullptr, sizeof reference, &reference);
    }

    // Publishes the physical device's control state in the output header and hands the pair over again.
    OSStatus publishOutputControls(AudioObjectID device, const brume::SharedOutputControlState& state) const {
        output_.ring->storeOutputControls(state, false);
        return attach(device);
    }

    brume::BoundedAudioRing& input() const noexcept { return *input_.ring; }
    brume::BoundedAudioRing& output() const noexcept { return *output_.ring; }

    // Where a region lives, for tests that attack it: its file, and the role's own mapping of it.
    const std::string& regionPath(brume::AudioDirection direction) const noexcept { return region(direction).path; }
    const void* regionAddress(brume::AudioDirection direction) const noexcept { return region(direction).address; }

private:
    struct Region {
        std::uint64_t identifier = 0;
        std::string path;
        int descriptor = -1;
        void* address = nullptr;
        std::int64_t bytes = 0;
        std::shared_ptr<brume::BoundedAudioRing> ring;
    };

    static Region create(brume::AudioDirection direction) {
        Region region;
        std::random_device random;
        std::uniform_int_distribution<std::uint64_t> identifiers{1, 0x7FFFFFFFFFFFFFFFull};
        region.identifier = identifiers(random);
        region.path = brume::SharedMappedTransportPair::mappingName(region.identifier);
        region.bytes = ringLayout.mappedRegionByteCount();
        region.descriptor = open(region.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
        if (region.descriptor < 0 || fchmod(region.descriptor, 0666) != 0 ||
            ftruncate(region.descriptor, region.bytes) != 0) {
            throw std::runtime_error("cannot create " + region.path);
        }
        region.address = mmap(nullptr, static_cast<std::size_t>(region.bytes), PROT_READ | PROT_WRITE, MAP_SHARED,
                              region.descriptor, 0);
        if (region.address == MAP_FAILED) {
            throw std::runtime_error("cannot map " + region.path);
        }
        region.ring = brume::BoundedAudioRing::initializeMappedRegion(region.address, region.bytes, ringLayout, direction);
        if (!region.ring) {
            throw std::runtime_error("cannot format " + region.path);
        }
        return region;
    }

    const Region& region(brume::AudioDirection direction) const noexcept {
        return direction == brume::AudioDirection::input ? input_ : output_;
    }

    Region input_;
    Region output_;
};

// The real driver in the simulated server, on the manual clock unless a test says otherwise.
class VirtualDeviceTest : public HALTest {
protected:
    void SetUp() override {
        if (manualClock_) {
            dispatch::VirtualTime::enable();
        }
        const auto error = hal::server::loadPlugIn(driverBundle);
        ASSERT_FALSE(error.has_value()) << error->what();
        device_ = deviceForUID(virtualDeviceUID);
        ASSERT_NE(device_, hal::unknownObject);
    }

    AudioObjectID stream(std::uint32_t scope) const {
        const auto streams = readIDs(device_, address(hal::property::streams, scope));
        return streams.empty() ? hal::unknownObject : streams.front();
    }

    hal::AudioStreamBasicDescription format(std::uint32_t scope) const {
        return read<hal::AudioStreamBasicDescription>(stream(scope), address(hal::property::physicalFormat)).value;
    }

    // Writes the stream's physical format with another width and waits for the server to carry it out.
    OSStatus setWidth(std::uint32_t scope, std::uint32_t channels) const {
        auto changed = format(scope);
        changed.mChannelsPerFrame = channels;
        changed.mBytesPerFrame = changed.mBytesPerPacket = 4 * channels;
        const auto status = write(stream(scope), address(hal::property::physicalFormat), changed);
        hal::server::waitUntilIdle();
        return status;
    }

    bool manualClock_ = true;
    AudioObjectID device_ = hal::unknownObject;
};

}  // namespace endtoend
