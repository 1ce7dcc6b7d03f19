// The device's state, clock and configuration changes, and the attachment of the engine's mapped pair.
#include "DriverDevice.hpp"

#include <BrumeCore/ProcessingRates.hpp>
#include <Mach/HostClock.hpp>

#include "DriverContract.hpp"
#include "DriverObjectID.hpp"
#include "DriverStatus.hpp"

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brume {

namespace asp = platform::audioserverplugin;

namespace {

// Keeps the virtual device's clock, running clients and pending configuration, and swaps the rings
// of its two transports for rings over memory mapped from shared files. A requested rate, channel
// count or control topology is normally stored as pending first; performConfigurationChange() then
// installs it, or abortConfigurationChange() drops it. stateLock_ guards this state and is
// released before the host is called, since the host may call back in. An attachment takes
// attachLock_ first and stateLock_ inside it. Mapped regions stay recorded in mappedRegions_ until
// they are released as unused or the device is destroyed.
bool isAdvertisedChannelCount(std::uint32_t channels) {
    const auto& counts = DriverContract::advertisedChannelCounts();
    return std::find(counts.begin(), counts.end(), channels) != counts.end();
}

// Only the two settable flags count. States that differ in anything else compare as equal, so
// requestOutputControlTopology() neither installs nor announces such a difference.
bool sameTopology(const SharedOutputControlState& a, const SharedOutputControlState& b) noexcept {
    return a.volumeIsSettable() == b.volumeIsSettable() && a.muteIsSettable() == b.muteIsSettable();
}

// Truncation toward zero that cannot overflow: NaN and negatives give 0, values past the range the largest.
std::uint64_t clampedTicks(double ticks) noexcept {
    constexpr double twoToThe64 = 18446744073709551616.0;
    // Negated so that NaN, for which the comparison is false, takes this branch too; `ticks <=
    // 0.0` would let it through to the cast.
    if (!(ticks > 0.0)) {
        return 0;
    }
    // The bound is 2^64 itself because a double cannot hold 2^64 - 1, and casting a value of 2^64
    // or more is undefined behaviour.
    if (ticks >= twoToThe64) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(ticks);
}

}  // namespace

// Both transports must exist before the device does. When the input one fails the output one is
// not attempted, and either failure returns null.
std::shared_ptr<DriverDevice> DriverDevice::make(std::uint32_t channels, std::uint32_t framesPerBlock) {
    auto input = DriverTransport::make(channels, framesPerBlock, AudioDirection::input);
    auto output = input ? DriverTransport::make(channels, framesPerBlock, AudioDirection::output) : nullptr;
    if (!output) {
        return nullptr;
    }
    return std::shared_ptr<DriverDevice>{new DriverDevice{std::move(input), std::move(output)}};
}

// The clock is anchored here, at the current host time, sample 0 and seed 1. The time line
// therefore runs from construction and not from the first startIO().
DriverDevice::DriverDevice(std::shared_ptr<DriverTransport> inputTransport,
                           std::shared_ptr<DriverTransport> outputTransport)
    : objectID_{DriverObjectID::device},
      inputStream_{std::make_shared<DriverStream>(DriverContract::streams()[0], DriverContract::defaultChannelCount,
                                                  DriverContract::defaultSampleRate)},
      outputStream_{std::make_shared<DriverStream>(DriverContract::streams()[1], DriverContract::defaultChannelCount,
                                                   DriverContract::defaultSampleRate)},
      inputTransport_{std::move(inputTransport)}, outputTransport_{std::move(outputTransport)},
      currentSampleRate_{DriverContract::defaultSampleRate},
      outputControlTopology_{SharedOutputControlState::unavailable}, host_{nullptr},
      timestampAnchorHost_{platform::mach::absoluteTime()}, timestampAnchorSample_{0.0}, timestampSeed_{1},
      timebaseNumerator_{static_cast<double>(platform::mach::timebaseInfo().numer)},
      timebaseDenominator_{static_cast<double>(platform::mach::timebaseInfo().denom)},
      ioSampleRate_{DriverContract::defaultSampleRate}, inputReadClock_{platform::mach::timebaseInfo()} {}

DriverDevice::~DriverDevice() {
    // A transport may outlive the device in someone's hands: give it back a ring of its own before the
    // mapped memory goes.
    for (const auto& transport : {inputTransport_, outputTransport_}) {
        auto own = std::make_shared<BoundedAudioRing>(transport->layout());
        // An attachment gives up when a gate is taken, but destruction has to keep trying: the
        // regions below cannot be unmapped while a transport still has a ring over them.
        while (!transport->acquireRingGate()) {
            sched_yield();
        }
        // The old ring is held only until the end of this iteration, so the device has let go of
        // it before the next loop unmaps its memory.
        auto previous = transport->replaceRing(std::move(own));
        transport->releaseRingGate();
    }
    for (auto& [identifier, region] : mappedRegions_) {
        unmap(region.address, region.byteCount, region.descriptor, &region.guard);
    }
}

void DriverDevice::initialize(asp::AudioServerPlugInHostRef server) {
    const std::lock_guard guard{stateLock_};
    host_ = server;
}

asp::AudioServerPlugInHostRef DriverDevice::host() const {
    const std::lock_guard guard{stateLock_};
    return host_;
}

std::int32_t DriverDevice::startIO(std::uint32_t clientID) {
    const std::lock_guard guard{stateLock_};
    // Only the step from no client to the first one restarts the read clock. A further client
    // joins I/O that is already running and must not disturb it.
    if (activeClientIDs_.empty()) {
        inputReadClock_.ioStarted();
    }
    activeClientIDs_.insert(clientID);
    return DriverStatus::noErr;
}

std::int32_t DriverDevice::stopIO(std::uint32_t clientID) {
    const std::lock_guard guard{stateLock_};
    // erase returns how many entries it removed, so stopping a client that never started, or
    // stopping it a second time, gives illegalOperation.
    return activeClientIDs_.erase(clientID) == 1 ? DriverStatus::noErr : DriverStatus::illegalOperation;
}

// Takes no lock, which is why the rate comes from ioSampleRate_, the atomic copy of
// currentSampleRate_ that a performed rate change refreshes. When the clock judges the read fresh,
// the transport is told to skip stale input before it is read.
void DriverDevice::prepareInputRead(std::uint32_t frames) noexcept {
    if (inputReadClock_.readIsFresh(frames, ioSampleRate_.load(std::memory_order_relaxed),
                                    platform::mach::absoluteTime())) {
        inputTransport_->skipStaleBeforeNextRead();
    }
}

bool DriverDevice::isRunning() const {
    const std::lock_guard guard{stateLock_};
    return !activeClientIDs_.empty();
}

double DriverDevice::sampleRate() const {
    const std::lock_guard guard{stateLock_};
    return currentSampleRate_;
}

std::optional<double> DriverDevice::pendingSampleRate() const {
    const std::lock_guard guard{stateLock_};
    return requestedSampleRate_;
}

std::optional<DriverDevice::StreamChannels> DriverDevice::pendingStreamChannels() const {
    const std::lock_guard guard{stateLock_};
    return requestedStreamChannels_;
}

SharedOutputControlState DriverDevice::publishedOutputControls() const {
    const std::lock_guard guard{stateLock_};
    return outputControlTopology_;
}

// ---- Clock

DriverDevice::ZeroTimestamp DriverDevice::zeroTimestamp() const {
    const std::lock_guard guard{stateLock_};
    return zeroTimestampAt(platform::mach::absoluteTime());
}

// Finds the latest period boundary at or before hostTime; the caller holds stateLock_, as the
// anchor, rate and seed must belong together. With a 1/1 timebase at 48000 Hz, 1000000000 ticks
// after the anchor make 48000 samples, or 2 whole periods. The result is 32768 samples and
// 682666666 ticks past the anchor.
DriverDevice::ZeroTimestamp DriverDevice::zeroTimestampAt(std::uint64_t hostTime) const noexcept {
    constexpr double period = DriverContract::zeroTimestampPeriod;
    constexpr double inversePeriod = 1.0 / period;  // 2^-14, exact
    // A host time before the anchor counts as the anchor rather than wrapping to a huge distance.
    const std::uint64_t elapsed = hostTime > timestampAnchorHost_ ? hostTime - timestampAnchorHost_ : 0;
    const double delta = static_cast<double>(elapsed);
    const double samples = delta * timebaseNumerator_ / timebaseDenominator_ * currentSampleRate_ / 1000000000.0;
    // The inner floor drops the part sample, the outer one the part period: 16383.9 samples give
    // period 0 and 16384 give period 1. Scaling by a power of two adds no rounding that could move
    // a boundary.
    const double periodStart = std::floor(std::floor(samples) * inversePeriod) * period;
    const double nanos = std::max(periodStart * 1000000000.0 / currentSampleRate_, 0.0);
    const std::uint64_t ticks = clampedTicks(nanos * timebaseDenominator_ / timebaseNumerator_);
    // What can still be added to the anchor without overflow. Capping the ticks at this makes a
    // far-off host time stop at the largest value instead of wrapping to a small one.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - timestampAnchorHost_;
    return ZeroTimestamp{timestampAnchorSample_ + periodStart, timestampAnchorHost_ + std::min(ticks, room),
                         timestampSeed_};
}

// ---- Configuration changes

std::int32_t DriverDevice::requestChange(asp::AudioServerPlugInHostRef server, std::uint64_t action) const {
    return server->RequestDeviceConfigurationChange(server, objectID_, action, nullptr);
}

std::int32_t DriverDevice::requestSampleRate(double sampleRate) {
    if (!ProcessingRates::contains(sampleRate)) {
        return DriverStatus::illegalOperation;
    }
    asp::AudioServerPlugInHostRef server = nullptr;
    {
        // The lock covers only the store and the copy of the host pointer. A host that performs
        // the change from within the request below enters performConfigurationChange(), which
        // takes stateLock_ itself.
        const std::lock_guard guard{stateLock_};
        requestedSampleRate_ = sampleRate;
        server = host_;
    }
    if (server != nullptr && server->RequestDeviceConfigurationChange != nullptr) {
        return requestChange(server, sampleRateChangeAction);
    }
    return DriverStatus::noErr;
}

std::int32_t DriverDevice::requestStreamChannels(std::uint32_t objectID, std::uint32_t channels) {
    // The count is checked before the object, so an unadvertised count on an unknown object gives
    // illegalOperation, not badObject.
    if (!isAdvertisedChannelCount(channels)) {
        return DriverStatus::illegalOperation;
    }
    if (objectID != DriverObjectID::inputStream && objectID != DriverObjectID::outputStream) {
        return DriverStatus::badObject;
    }
    asp::AudioServerPlugInHostRef server = nullptr;
    {
        const std::lock_guard guard{stateLock_};
        requestedStreamChannels_ = StreamChannels{objectID, channels};
        server = host_;
    }
    // With no host to call back, the change is performed on the spot, through the same path the
    // host would use.
    if (server == nullptr) {
        performConfigurationChange(streamChannelsChangeAction);
        return DriverStatus::noErr;
    }
    if (server->RequestDeviceConfigurationChange != nullptr) {
        return requestChange(server, streamChannelsChangeAction);
    }
    return DriverStatus::noErr;
}

std::int32_t DriverDevice::requestOutputControlTopology(const SharedOutputControlState& state) {
    std::unique_lock guard{stateLock_};
    if (requestedOutputControlTopology_) {
        // The host's outstanding request will install whatever is pending when it performs.
        if (!sameTopology(state, *requestedOutputControlTopology_)) {
            requestedOutputControlTopology_ = state;
        }
        return DriverStatus::noErr;
    }
    // Reached only with nothing pending, so the comparison is with the installed topology.
    // Attaching a new pair whose controls have the same settable flags ends here without troubling
    // the host.
    if (sameTopology(state, outputControlTopology_)) {
        return DriverStatus::noErr;
    }
    const auto server = host_;
    if (server == nullptr || server->RequestDeviceConfigurationChange == nullptr) {
        // There is no one to ask for a configuration change, so the topology takes effect at once.
        outputControlTopology_ = state;
        return DriverStatus::noErr;
    }
    // Stored before the request goes out, so a host that performs the change inside the call finds
    // it pending.
    requestedOutputControlTopology_ = state;
    guard.unlock();
    const auto status = requestChange(server, outputControlsChangeAction);
    if (status != DriverStatus::noErr) {
        guard.lock();
        // A refused request will not be performed. Left in place, the pending value would make
        // later calls return early at the first check, waiting for a change that is not coming.
        requestedOutputControlTopology_.reset();
    }
    return status;
}

// Installs what was stored for the action and clears it, so performing the same action twice
// without a new request gives illegalOperation the second time. An unknown action gives the same
// status.
std::int32_t DriverDevice::performConfigurationChange(std::uint64_t action) {
    if (action == streamChannelsChangeAction) {
        std::optional<StreamChannels> change;
        {
            const std::lock_guard guard{stateLock_};
            if (requestedStreamChannels_ && isAdvertisedChannelCount(requestedStreamChannels_->channels)) {
                change = requestedStreamChannels_;
            }
            // Cleared whether or not the request was usable, so a rejected one cannot come back
            // with a later perform.
            requestedStreamChannels_.reset();
        }
        if (!change) {
            return DriverStatus::illegalOperation;
        }
        const auto& stream = change->objectID == DriverObjectID::inputStream ? inputStream_ : outputStream_;
        stream->updateChannels(change->channels);
        // The scope above has already closed: host() takes stateLock_ itself, and the notification
        // must go out without it.
        const auto server = host();
        if (server != nullptr && server->PropertiesChanged != nullptr) {
            const asp::AudioObjectPropertyAddress format{asp::fourCC("sfmt"), asp::scope::global, asp::mainElement};
            server->PropertiesChanged(server, change->objectID, 1, &format);
        }
        return DriverStatus::noErr;
    }
    if (action == sampleRateChangeAction) {
        const std::lock_guard guard{stateLock_};
        // Checked again although requestSampleRate() checked it: the clock divides by this rate,
        // so nothing unsupported may be installed.
        if (!requestedSampleRate_ || !ProcessingRates::contains(*requestedSampleRate_)) {
            requestedSampleRate_.reset();
            return DriverStatus::illegalOperation;
        }
        // Re-anchor at the old rate, so the time line continues from the period the clock is in.
        const auto now = platform::mach::absoluteTime();
        const auto anchor = zeroTimestampAt(now);
        currentSampleRate_ = *requestedSampleRate_;
        ioSampleRate_.store(currentSampleRate_, std::memory_order_relaxed);
        requestedSampleRate_.reset();
        inputStream_->updateSampleRate(currentSampleRate_);
        outputStream_->updateSampleRate(currentSampleRate_);
        timestampAnchorHost_ = now;
        timestampAnchorSample_ = anchor.sampleTime;
        // A new seed lets a reader tell timestamps of the new time line from those of the old one.
        // Zero is skipped on wrapping, so the largest value is followed by 1.
        timestampSeed_ = timestampSeed_ + 1 == 0 ? 1 : timestampSeed_ + 1;
        return DriverStatus::noErr;
    }
    if (action == outputControlsChangeAction) {
        const std::lock_guard guard{stateLock_};
        if (!requestedOutputControlTopology_) {
            return DriverStatus::illegalOperation;
        }
        outputControlTopology_ = *requestedOutputControlTopology_;
        requestedOutputControlTopology_.reset();
        return DriverStatus::noErr;
    }
    return DriverStatus::illegalOperation;
}

// Drops only the value pending for this action. The installed configuration and requests for other
// actions stay as they are, and an unknown action does nothing.
void DriverDevice::abortConfigurationChange(std::uint64_t action) {
    const std::lock_guard guard{stateLock_};
    if (action == streamChannelsChangeAction) {
        requestedStreamChannels_.reset();
    } else if (action == sampleRateChangeAction) {
        requestedSampleRate_.reset();
    } else if (action == outputControlsChangeAction) {
        requestedOutputControlTopology_.reset();
    }
}

void DriverDevice::notifyPropertiesChanged(std::uint32_t objectID,
                                           const std::vector<asp::AudioObjectPropertyAddress>& addresses) {
    if (addresses.empty()) {
        return;
    }
    // host() copies the pointer under the lock and lets go, so the host is free to query the
    // device from inside the notification.
    const auto server = host();
    if (server != nullptr && server->PropertiesChanged != nullptr) {
        server->PropertiesChanged(server, objectID, static_cast<std::uint32_t>(addresses.size()), addresses.data());
    }
}

// ---- Mapped attachment

void DriverDevice::unmap(void* address, std::int64_t byteCount, int descriptor,
                         MappedRegionGuard::Registration* guard) noexcept {
    // Unregistered first: once unmapped, the range may come back as someone else's mapping.
    if (guard != nullptr) {
        guard->release();
    }
    munmap(address, static_cast<std::size_t>(byteCount));
    close(descriptor);
}

// Undoes a resolve on a failed attachment. alreadyMapped marks regions owned by mappedRegions_ as
// well as raw addresses; this attempt mapped neither, and their descriptor is -1, so both are left
// alone.
void DriverDevice::releaseIfNew(std::optional<ResolvedRegion>& region) noexcept {
    if (region && !region->alreadyMapped) {
        unmap(region->address, region->byteCount, region->descriptor, region->guard ? &*region->guard : nullptr);
    }
}

// Turns a wire address into memory: a tagged address already in mappedRegions_ is reused, a new
// tagged one is opened, mapped and guarded, and a raw one is accepted only on request. A new
// mapping is not recorded here. The caller must either move it into mappedRegions_ or hand it to
// releaseIfNew(), or the mapping and descriptor leak.
std::optional<DriverDevice::ResolvedRegion> DriverDevice::resolveMappedRegion(std::uint64_t address,
                                                                              std::int64_t byteCount,
                                                                              bool allowRawAddresses) {
    // Checked first because the later casts to size_t and the file size comparison depend on a
    // positive count.
    if (byteCount < 1 || byteCount > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
        return std::nullopt;
    }
    const auto identifier = SharedMappedTransportPair::mappingIdentifier(address);
    if (!identifier) {
        if (allowRawAddresses && address != 0) {
            // Marked as already mapped and left without an identifier, so no path here unmaps it
            // or records it.
            return ResolvedRegion{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), byteCount,
                                  std::nullopt, -1, true, std::nullopt};
        }
        return std::nullopt;
    }
    {
        const std::lock_guard guard{stateLock_};
        if (const auto found = mappedRegions_.find(*identifier); found != mappedRegions_.end()) {
            // A revoked region is zero pages now: refused as any region whose header does not fit.
            if (found->second.byteCount < byteCount || found->second.guard.revoked()) {
                return std::nullopt;
            }
            return ResolvedRegion{found->second.address, byteCount, identifier, -1, true, std::nullopt};
        }
    }
    const auto path = SharedMappedTransportPair::mappingName(*identifier);
    if (!SharedMappedTransportPair::isValidMappingPath(path, *identifier)) {
        return std::nullopt;
    }
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and
    // O_CLOEXEC keeps the descriptor from passing to a program started with exec.
    const int descriptor = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        return std::nullopt;
    }
    // The audio server maps these files as another user than the engine that made them, hence all six bits;
    // the mode is checked rather than access(), which would let root through anything.
    constexpr mode_t readWriteForAll = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
    struct stat status {};
    // Tested on the open descriptor, so the file examined is the one mapped even if the path is
    // replaced meanwhile. Mode 0666 passes; 0644 fails, as 0644 & 0666 is 0644. A file shorter
    // than byteCount is refused because touching mapped pages beyond its end raises SIGBUS.
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) ||
        (status.st_mode & readWriteForAll) != readWriteForAll || status.st_size < byteCount) {
        close(descriptor);
        return std::nullopt;
    }
    void* mapping =
        mmap(nullptr, static_cast<std::size_t>(byteCount), PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    if (mapping == MAP_FAILED) {
        close(descriptor);
        return std::nullopt;
    }
    // Guarded before anything reads it: the file may shrink at any moment from here on.
    auto guard = MappedRegionGuard::protect(mapping, static_cast<std::size_t>(byteCount));
    if (!guard) {
        unmap(mapping, byteCount, descriptor, nullptr);
        return std::nullopt;
    }
    // The descriptor stays open and travels with the mapping; unmap() later closes both together.
    return ResolvedRegion{mapping, byteCount, identifier, descriptor, false, std::move(guard)};
}

void DriverDevice::releaseUnusedRegions(const std::set<std::uint64_t>& inUse) {
    const std::lock_guard guard{stateLock_};
    releaseUnusedRegionsLocked(inUse);
}

// For callers that already hold stateLock_, as attachTransportPair() does when it gets here.
void DriverDevice::releaseUnusedRegionsLocked(const std::set<std::uint64_t>& inUse) {
    for (auto entry = mappedRegions_.begin(); entry != mappedRegions_.end();) {
        if (inUse.contains(entry->first)) {
            ++entry;
            continue;
        }
        unmap(entry->second.address, entry->second.byteCount, entry->second.descriptor, &entry->second.guard);
        // The region is unmapped through the entry, guard included, so erasing has to come last.
        // erase returns the next entry, since the erased iterator is no longer valid.
        entry = mappedRegions_.erase(entry);
    }
}

bool DriverDevice::attachMappedTransportPair(const SharedMappedTransportPair& pair) {
    if (!pair.hasValidTaggedWireFields()) {
        return false;
    }
    // Raw addresses are refused on this path, and force lets the rings be replaced while clients
    // are running.
    return attachTransportPair(pair, false, true);
}

// Until the rings are swapped, a failure leaves them as they were and releases whatever this call
// mapped. After the swap, false means only that the topology request was refused; the new rings
// stay in place.
bool DriverDevice::attachTransportPair(const SharedMappedTransportPair& pair, bool allowRawAddresses, bool force) {
    if (!pair.hasValidWireFields()) {
        return false;
    }
    // One attachment at a time: two that resolve the same new identifier at once would both map it, and the
    // second record would orphan the first mapping and its descriptor.
    const std::lock_guard attaching{attachLock_};

    auto input = resolveMappedRegion(pair.inputAddress(), pair.inputByteCount(), allowRawAddresses);
    if (!input) {
        return false;
    }
    // One region cannot carry both directions; refusing here also keeps it from being mapped twice.
    const auto outputIdentifier = SharedMappedTransportPair::mappingIdentifier(pair.outputAddress());
    // The first test matters for raw addresses: both identifiers are then empty and would compare
    // equal, making two separate regions look like one.
    const bool sameRegion = input->mappingIdentifier && input->mappingIdentifier == outputIdentifier;
    auto output =
        sameRegion ? std::nullopt : resolveMappedRegion(pair.outputAddress(), pair.outputByteCount(), allowRawAddresses);
    if (!output) {
        releaseIfNew(input);
        return false;
    }

    std::shared_ptr<BoundedAudioRing> inputRing;
    std::shared_ptr<BoundedAudioRing> outputRing;
    // Taken only now because resolveMappedRegion() locks stateLock_ itself.
    std::unique_lock state{stateLock_};
    // The rings are dropped first, as they may view memory released right after. The ring gates
    // are not handled here, so a path that holds one gives it back before calling this.
    const auto fail = [&] {
        inputRing.reset();
        outputRing.reset();
        state.unlock();
        releaseIfNew(input);
        releaseIfNew(output);
        return false;
    };
    if (!activeClientIDs_.empty() && !force) {
        return fail();
    }
    inputRing = inputTransport_->makeMappedRing(input->address, input->byteCount);
    if (inputRing) {
        outputRing = outputTransport_->makeMappedRing(output->address, output->byteCount);
    }
    if (!inputRing || !outputRing) {
        return fail();
    }
    // Tried once instead of awaited: a busy gate fails the attachment, where waiting would hold up
    // everyone who needs stateLock_.
    if (!inputTransport_->acquireRingGate()) {
        return fail();
    }
    // Both gates are held before either ring is replaced, so a refusal here cannot leave one
    // direction on the new pair and the other on the old.
    if (!outputTransport_->acquireRingGate()) {
        inputTransport_->releaseRingGate();
        return fail();
    }
    auto previousInput = inputTransport_->replaceRing(std::move(inputRing));
    auto previousOutput = outputTransport_->replaceRing(std::move(outputRing));
    outputTransport_->releaseRingGate();
    inputTransport_->releaseRingGate();
    // The old rings go before any memory they may view is unmapped.
    previousInput.reset();
    previousOutput.reset();

    std::set<std::uint64_t> inUse;
    for (auto* side : {&*input, &*output}) {
        if (side->mappingIdentifier) {
            inUse.insert(*side->mappingIdentifier);
        }
        if (!side->alreadyMapped) {
            // Both dereferences hold because only a fresh mapping has alreadyMapped false, and it
            // carries an identifier and a guard. From here the record owns the mapping, descriptor
            // and guard.
            mappedRegions_.emplace(*side->mappingIdentifier, MappedRegion{side->address, side->byteCount,
                                                                          side->descriptor, std::move(*side->guard)});
        }
    }
    // Comes after the swap and the inserts, when the device's rings no longer use the previous
    // pair. Moving from regions {1, 2} to {1, 3} keeps 1, adds 3 and unmaps 2.
    releaseUnusedRegionsLocked(inUse);
    // requestOutputControlTopology() takes stateLock_ again and may call the host. attachLock_ is
    // still held, so no other attachment slips in before the topology is requested.
    state.unlock();

    return requestOutputControlTopology(outputTransport_->outputControls()) == DriverStatus::noErr;
}

}  // namespace brume
