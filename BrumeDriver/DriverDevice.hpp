// DriverDevice: the one virtual device (object 2) and the driver's only mutable state apart from the rings.
//
// It owns both streams and both transports, remembers the audio server's host interface, the clients that
// run I/O, the clock anchor every zero time stamp is derived from, and the three configuration changes it
// asks the host to carry out: a nominal sample rate ('QMSR'), one stream's channel count ('QMCH') and the
// output-control topology, i.e. which of the volume and mute controls exist ('QMCT'). A change is requested
// first (the value waits as pending), then performed when the host calls back, or aborted.
//
// It also attaches the engine's mapped transport pair: both region files are mapped (or found among the
// mappings already held, by mapping identifier), a ring is built over each, both transports are swapped to
// them, mappings no longer named are released, and the engine's published output controls decide the
// topology. Every mapping is registered with MappedRegionGuard from the moment it exists until it is
// unmapped: a file that another user truncates turns the region into zero pages (the rings over it go
// silent) instead of killing the audio server, and a pair that names such a revoked region again is
// refused.
//
// Before each input read the real-time path asks it whether the read follows on from the previous one
// (InputReadClock, on the host clock); one that does not has the input transport skip the stale backlog.
//
// Locks, in the order they are taken: the attach lock (attachments one at a time), `stateLock`, then a
// stream's channel or rate lock or a transport's ring gate (input gate before output gate). `stateLock` is
// held for short reads and writes only, never across a host call or ring I/O; the real-time path never
// takes it.
#pragma once

#include <AudioServerPlugIn/HostInterface.hpp>
#include <BrumeCore/MappedRegionGuard.hpp>
#include <BrumeCore/SharedMappedTransportPair.hpp>
#include <BrumeCore/SharedOutputControlState.hpp>

#include "DriverStream.hpp"
#include "DriverTransport.hpp"
#include "InputReadClock.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace brume {

struct DriverDeviceTestAccess;

class DriverDevice {
public:
    static constexpr std::uint64_t sampleRateChangeAction = 0x514D5352;     // 'QMSR'
    static constexpr std::uint64_t streamChannelsChangeAction = 0x514D4348;  // 'QMCH'
    static constexpr std::uint64_t outputControlsChangeAction = 0x514D4354;  // 'QMCT'

    struct StreamChannels {
        std::uint32_t objectID;
        std::uint32_t channels;
        bool operator==(const StreamChannels&) const = default;
    };

    struct ZeroTimestamp {
        double sampleTime;
        std::uint64_t hostTime;
        std::uint64_t seed;
        bool operator==(const ZeroTimestamp&) const = default;
    };

    // One side of a pair, resolved to memory. `alreadyMapped` (found among the held mappings, or a raw
    // address) means the attachment must neither record nor release it; `descriptor` and `guard` matter
    // only otherwise.
    struct ResolvedRegion {
        void* address;
        std::int64_t byteCount;
        std::optional<std::uint64_t> mappingIdentifier;
        int descriptor;
        bool alreadyMapped;
        std::optional<MappedRegionGuard::Registration> guard;
    };

    // Nothing when a transport refuses the layout (channels outside 1 to 32, frames per block outside
    // 1 to 4096). The streams start at 2 channels and 48000 Hz whatever the layout.
    static std::shared_ptr<DriverDevice> make(std::uint32_t channels, std::uint32_t framesPerBlock);
    // Unmaps and closes every region still held; the files stay.
    ~DriverDevice();
    DriverDevice(const DriverDevice&) = delete;
    DriverDevice& operator=(const DriverDevice&) = delete;

    std::uint32_t objectID() const noexcept { return objectID_; }
    const std::shared_ptr<DriverStream>& inputStream() const noexcept { return inputStream_; }
    const std::shared_ptr<DriverStream>& outputStream() const noexcept { return outputStream_; }
    const std::shared_ptr<DriverTransport>& inputTransport() const noexcept { return inputTransport_; }
    const std::shared_ptr<DriverTransport>& outputTransport() const noexcept { return outputTransport_; }
    std::mutex& stateLock() const noexcept { return stateLock_; }

    // Stores the host (Initialize) and reads it back, under stateLock(). Any thread.
    void initialize(platform::audioserverplugin::AudioServerPlugInHostRef server);
    platform::audioserverplugin::AudioServerPlugInHostRef host() const;

    // I/O clients. startIO is 0 (twice is harmless); stopIO is 0, or 'nope' for a client that never started.
    std::int32_t startIO(std::uint32_t clientID);
    std::int32_t stopIO(std::uint32_t clientID);
    bool isRunning() const;

    // The real-time I/O thread, before each input read of `frames` frames; real-time safe (no lock). When
    // the read is not contiguous with the previous one (InputReadClock, on the host clock now), the input
    // transport skips all but the newest `frames` frames of its ring before reading.
    void prepareInputRead(std::uint32_t frames) noexcept;

    double sampleRate() const;
    std::optional<double> pendingSampleRate() const;
    std::optional<StreamChannels> pendingStreamChannels() const;
    SharedOutputControlState publishedOutputControls() const;

    // Start a change; each returns a driver status.
    std::int32_t requestSampleRate(double sampleRate);
    std::int32_t requestStreamChannels(std::uint32_t objectID, std::uint32_t channels);
    std::int32_t requestOutputControlTopology(const SharedOutputControlState& state);
    // Finish or drop a change; the host calls these on its own schedule.
    std::int32_t performConfigurationChange(std::uint64_t action);
    void abortConfigurationChange(std::uint64_t action);

    void notifyPropertiesChanged(std::uint32_t objectID,
                                 const std::vector<platform::audioserverplugin::AudioObjectPropertyAddress>& addresses);

    // The clock: whole periods of 16384 frames at the nominal rate since the anchor.
    ZeroTimestamp zeroTimestamp() const;
    // The same at a given host time; the caller holds stateLock().
    ZeroTimestamp zeroTimestampAt(std::uint64_t hostTime) const noexcept;

    // The attachment of the engine's pair. Property threads; attachments run one at a time.
    bool attachMappedTransportPair(const SharedMappedTransportPair& pair);
    bool attachTransportPair(const SharedMappedTransportPair& pair, bool allowRawAddresses, bool force);
    std::optional<ResolvedRegion> resolveMappedRegion(std::uint64_t address, std::int64_t byteCount,
                                                      bool allowRawAddresses);
    // Unmaps, closes and forgets every held region whose identifier is not in `inUse`. Takes stateLock().
    void releaseUnusedRegions(const std::set<std::uint64_t>& inUse);

private:
    friend struct DriverDeviceTestAccess;

    struct MappedRegion {
        void* address;
        std::int64_t byteCount;
        int descriptor;
        MappedRegionGuard::Registration guard;
    };

    DriverDevice(std::shared_ptr<DriverTransport> inputTransport, std::shared_ptr<DriverTransport> outputTransport);

    std::int32_t requestChange(platform::audioserverplugin::AudioServerPlugInHostRef server,
                               std::uint64_t action) const;
    void releaseUnusedRegionsLocked(const std::set<std::uint64_t>& inUse);
    // Unregisters the region from the guard, then unmaps it and closes its descriptor.
    static void unmap(void* address, std::int64_t byteCount, int descriptor,
                      MappedRegionGuard::Registration* guard) noexcept;
    static void releaseIfNew(std::optional<ResolvedRegion>& region) noexcept;

    const std::uint32_t objectID_;
    const std::shared_ptr<DriverStream> inputStream_;
    const std::shared_ptr<DriverStream> outputStream_;
    const std::shared_ptr<DriverTransport> inputTransport_;
    const std::shared_ptr<DriverTransport> outputTransport_;

    std::mutex attachLock_;
    mutable std::mutex stateLock_;
    // Everything below is guarded by stateLock_.
    std::map<std::uint64_t, MappedRegion> mappedRegions_;
    double currentSampleRate_;
    std::optional<StreamChannels> requestedStreamChannels_;
    std::optional<double> requestedSampleRate_;
    SharedOutputControlState outputControlTopology_;
    std::optional<SharedOutputControlState> requestedOutputControlTopology_;
    std::set<std::uint32_t> activeClientIDs_;
    platform::audioserverplugin::AudioServerPlugInHostRef host_;
    std::uint64_t timestampAnchorHost_;
    double timestampAnchorSample_;
    std::uint64_t timestampSeed_;
    double timebaseNumerator_;
    double timebaseDenominator_;

    // For the real-time path, which never takes stateLock_: the nominal rate (written with currentSampleRate_
    // under the lock) and the contiguity of input reads.
    std::atomic<double> ioSampleRate_;
    InputReadClock inputReadClock_;
    static_assert(std::atomic<double>::is_always_lock_free);
};

}  // namespace brume
