// Test helpers for the driver: a scripted audio-server host, region files made as the engine makes them,
// counts of the descriptors and mappings this process holds on region files, and a thread that holds a
// transport's gate.
#pragma once

#include <AudioServerPlugIn/HostInterface.hpp>
#include <BrumeCore/BoundedAudioRing.hpp>
#include <BrumeCore/SharedAudioLayout.hpp>
#include <BrumeCore/SharedMappedTransportPair.hpp>

#include "DriverDevice.hpp"
#include "DriverTransport.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brume {

// Reaches the device's private state where a test cannot get there through the interface.
struct DriverDeviceTestAccess {
    static std::set<std::uint64_t> mappedIdentifiers(const DriverDevice& device) {
        const std::lock_guard guard{device.stateLock_};
        std::set<std::uint64_t> identifiers;
        for (const auto& [identifier, region] : device.mappedRegions_) {
            identifiers.insert(identifier);
        }
        return identifiers;
    }
    static void setSeed(DriverDevice& device, std::uint64_t seed) {
        const std::lock_guard guard{device.stateLock_};
        device.timestampSeed_ = seed;
    }
};

namespace test {

namespace asp = platform::audioserverplugin;

// A host whose two operations record their calls and answer a scripted status. Either may be left out.
struct ScriptedHost {
    struct Request {
        asp::AudioObjectID device;
        std::uint64_t action;
        bool operator==(const Request&) const = default;
    };
    struct Notice {
        asp::AudioObjectID object;
        std::vector<asp::AudioObjectPropertyAddress> addresses;
        bool operator==(const Notice&) const = default;
    };

    // First member, so the interface pointer the driver holds is this object's address.
    asp::AudioServerPlugInHostInterface interface{};
    asp::OSStatus requestStatus = 0;
    std::vector<Request> requests;
    std::vector<Notice> notices;

    explicit ScriptedHost(bool withRequest = true, bool withNotices = true) {
        interface.PropertiesChanged = withNotices ? &propertiesChanged : nullptr;
        interface.RequestDeviceConfigurationChange = withRequest ? &requestChange : nullptr;
    }
    ScriptedHost(const ScriptedHost&) = delete;
    ScriptedHost& operator=(const ScriptedHost&) = delete;
    asp::AudioServerPlugInHostRef ref() const noexcept { return &interface; }

private:
    static ScriptedHost& self(asp::AudioServerPlugInHostRef host) {
        return *reinterpret_cast<ScriptedHost*>(const_cast<asp::AudioServerPlugInHostInterface*>(host));
    }
    static asp::OSStatus propertiesChanged(asp::AudioServerPlugInHostRef host, asp::AudioObjectID object,
                                           std::uint32_t count, const asp::AudioObjectPropertyAddress* addresses) {
        self(host).notices.push_back({object, {addresses, addresses + count}});
        return 0;
    }
    static asp::OSStatus requestChange(asp::AudioServerPlugInHostRef host, asp::AudioObjectID device,
                                       std::uint64_t action, void*) {
        self(host).requests.push_back({device, action});
        return self(host).requestStatus;
    }
};
// The driver's host pointer converts back to the whole object only because the interface comes first.
static_assert(std::is_standard_layout_v<ScriptedHost>);

inline std::uint64_t randomMappingIdentifier() {
    static std::mt19937_64 generator{std::random_device{}()};
    return (generator() >> 1) | 1;  // 1 ... 2^63 - 1
}

// A region file at /tmp/brume-<hex>, made, sized, mapped and formatted as the engine does; unlinked when
// the object goes. The knobs make the files the driver must refuse.
class RegionFile {
public:
    struct Options {
        AudioDirection direction = AudioDirection::output;
        std::uint32_t channels = 16;
        std::uint32_t framesPerBlock = 4096;
        mode_t mode = 0666;
        std::int64_t sizeAdjustment = 0;  // bytes added to (or taken from) the region size
        std::uint32_t prefillFrames = 0;  // frames of 0.5 written into the ring, as a producer would
    };

    explicit RegionFile(const Options& options) : identifier_{randomMappingIdentifier()} {
        path_ = SharedMappedTransportPair::mappingName(identifier_);
        // Format through a layout the ring accepts, then write the header fields it would refuse.
        const auto formatLayout = SharedAudioLayout::make(options.channels, options.framesPerBlock);
        if (!formatLayout) {
            throw std::invalid_argument{"RegionFile: layout"};
        }
        byteCount_ = formatLayout->mappedRegionByteCount();
        const auto fileSize = byteCount_ + options.sizeAdjustment;
        const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || fchmod(fd, options.mode) != 0 || ftruncate(fd, std::max<std::int64_t>(fileSize, byteCount_)) != 0) {
            throw std::runtime_error{"RegionFile: create " + path_};
        }
        void* memory = mmap(nullptr, static_cast<std::size_t>(byteCount_), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (memory == MAP_FAILED) {
            throw std::runtime_error{"RegionFile: map"};
        }
        {
            const auto ring =
                BoundedAudioRing::initializeMappedRegion(memory, byteCount_, *formatLayout, options.direction);
            if (!ring) {
                throw std::runtime_error{"RegionFile: format"};
            }
            if (options.prefillFrames > 0) {
                const std::vector<float> frames(std::size_t{options.channels} * options.prefillFrames, 0.5F);
                ring->write(frames.data(), options.prefillFrames);
            }
        }
        munmap(memory, static_cast<std::size_t>(byteCount_));
        if (fileSize < byteCount_ && ftruncate(fd, fileSize) != 0) {
            throw std::runtime_error{"RegionFile: shorten"};
        }
        close(fd);
    }
    ~RegionFile() { unlink(path_.c_str()); }
    RegionFile(const RegionFile&) = delete;
    RegionFile& operator=(const RegionFile&) = delete;

    std::uint64_t identifier() const noexcept { return identifier_; }
    std::uint64_t token() const noexcept { return identifier_ | SharedMappedTransportPair::mappingIdentifierTag; }
    std::uint32_t byteCount() const noexcept { return static_cast<std::uint32_t>(byteCount_); }
    const std::string& path() const noexcept { return path_; }
    void remove() const { unlink(path_.c_str()); }

private:
    std::uint64_t identifier_;
    std::string path_;
    std::int64_t byteCount_ = 0;
};

inline SharedMappedTransportPair pairOf(const RegionFile& input, const RegionFile& output) {
    return *SharedMappedTransportPair::makeWithMappingIdentifiers(input.identifier(), input.byteCount(),
                                                                  output.identifier(), output.byteCount());
}

// Descriptors of this process open on region files.
inline int openRegionDescriptors() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator{"/proc/self/fd"}) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.string().rfind("/tmp/brume-", 0) == 0) {
            ++count;
        }
    }
    return count;
}

// Mappings of this process over region files.
inline int regionMappings() {
    std::ifstream maps{"/proc/self/maps"};
    int count = 0;
    for (std::string line; std::getline(maps, line);) {
        if (line.find(" /tmp/brume-") != std::string::npos) {
            ++count;
        }
    }
    return count;
}

// Holds a transport's gate from another thread until released.
class GateHolder {
public:
    explicit GateHolder(DriverTransport& transport) : transport_{transport} {
        thread_ = std::thread{[this] {
            while (!transport_.acquireRingGate()) {
            }
            held_.store(true);
            while (!release_.load()) {
                std::this_thread::yield();
            }
            transport_.releaseRingGate();
        }};
        while (!held_.load()) {
            std::this_thread::yield();
        }
    }
    ~GateHolder() { release(); }
    void release() {
        release_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    DriverTransport& transport_;
    std::atomic<bool> held_{false};
    std::atomic<bool> release_{false};
    std::thread thread_;
};

}  // namespace test
}  // namespace brume
