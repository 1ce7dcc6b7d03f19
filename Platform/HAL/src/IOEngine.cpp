// The device clock, client start and stop, and the I/O cycle.
#include "IOEngine.hpp"

#include "Server.hpp"

#include <Mach/HostClock.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform::hal::detail {

namespace {

using audioserverplugin::AudioServerPlugInDriverInterface;
using audioserverplugin::AudioServerPlugInIOCycleInfo;

// Runs a device's I/O: a timer fires once per buffer, and each cycle reads input for the recorders
// and writes the players' output through the driver. Clients, clock and configuration change only
// on the engine's queue, which also runs the timer, so a cycle never meets a half-made change. The
// clock exists only while there are clients, a usable rate and no pause or shutdown. Cycle times
// are computed from an anchor of sample time and host time, so rounding does not build up from one
// buffer to the next.
constexpr std::uint64_t digestStart = 0xcbf29ce484222325u;
constexpr std::uint64_t digestPrime = 0x100000001b3u;

// Folds in one 32-bit word by xor and multiply, wrapping at 64 bits; the result depends on the
// order of the words.
inline std::uint64_t mix(std::uint64_t digest, std::uint32_t word) noexcept { return (digest ^ word) * digestPrime; }

// WillDo, Begin, Do, End for one operation on one stream; false when the driver will not do it.
bool runOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, std::uint32_t operation, AudioObjectID stream,
                  std::uint32_t frames, const AudioServerPlugInIOCycleInfo& info, float* buffer) noexcept {
    const AudioServerPlugInDriverInterface* t = *driver;
    if (t->WillDoIOOperation == nullptr || t->DoIOOperation == nullptr) {
        return false;
    }
    bool willDo = false;
    bool inPlace = false;
    // Asked for each cycle. An error or a refusal skips the operation and leaves the buffer as the
    // caller filled it.
    if (t->WillDoIOOperation(driver, device, 0, operation, &willDo, &inPlace) != status::noError || !willDo) {
        return false;
    }
    // Begin and End are optional and bracket Do; all three get the same frame count and cycle
    // info.
    if (t->BeginIOOperation != nullptr) {
        t->BeginIOOperation(driver, device, 0, operation, frames, &info);
    }
    t->DoIOOperation(driver, device, stream, 0, operation, frames, &info, buffer, nullptr);
    if (t->EndIOOperation != nullptr) {
        t->EndIOOperation(driver, device, 0, operation, frames, &info);
    }
    return true;
}

}  // namespace

// --- clients

ClientCore::ClientCore(Kind clientKind, std::shared_ptr<PlugInDevice> clientDevice, std::uint32_t id,
                       std::int32_t process, std::uint32_t playerChannels, PlayerRenderFunction renderFunction,
                       std::size_t captureSamples)
    : kind(clientKind),
      device(std::move(clientDevice)),
      clientID(id),
      processID(process),
      channels(playerChannels),
      render(std::move(renderFunction)) {
    if (kind == Kind::player) {
        // Sized for the largest buffer allowed, so rendering needs no allocation whatever frame
        // size is set.
        scratch.assign(std::size_t{channels} * maximumIOFrames, 0.0f);
    } else {
        capture.samples.assign(captureSamples, 0.0f);
        // Sets aside one block entry per sample of room, up to 65536, so that record can append
        // without allocating.
        capture.blocks.reserve(std::min<std::size_t>(captureSamples, 1u << 16));
        capture.digest = digestStart;
    }
}

ClientCore::~ClientCore() = default;

// Counts and digest cover every block received, while samples are kept only as long as they fit.
// With room for 1000 samples, a first mono block of 512 is stored; a second would need 1024, so it
// is counted and digested but not kept.
void ClientCore::record(const float* interleaved, std::uint32_t frames, std::uint32_t width, double sampleTime) noexcept {
    const std::size_t count = std::size_t{frames} * width;
    capture.framesReceived += frames;
    ++capture.blocksReceived;
    // Width and frame count go in first, so the same samples cut into other blocks give another
    // digest.
    auto digest = mix(mix(capture.digest, width), frames);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bits = 0;
        // Copies the bit pattern instead of converting the number, so even 0.0 and -0.0 digest
        // differently.
        std::memcpy(&bits, interleaved + i, sizeof bits);
        digest = mix(digest, bits);
    }
    capture.digest = digest;
    // Storage was set aside at creation: keep what fits, never grow.
    if (samplesUsed + count <= capture.samples.size() && capture.blocks.size() < capture.blocks.capacity()) {
        std::copy_n(interleaved, count, capture.samples.data() + samplesUsed);
        capture.blocks.push_back({sampleTime, frames, width, samplesUsed});
        samplesUsed += count;
    }
}

// --- engine

IOEngine::IOEngine(AudioServerPlugInDriverRef driver, AudioObjectID plugInDevice, const std::string& label)
    : driver_(driver),
      device_(plugInDevice),
      queue_(dispatch::Queue::create(label, dispatch::Queue::Thread::own)),
      input_(std::size_t{maximumIOChannels} * maximumIOFrames, 0.0f),
      output_(std::size_t{maximumIOChannels} * maximumIOFrames, 0.0f) {}

IOEngine::~IOEngine() { shutdown(); }

// Starting a running client succeeds without a second StartIO, which keeps the driver's StartIO
// and StopIO calls paired. If the driver refuses, the client stays out of the list.
OSStatus IOEngine::start(ClientCore& client) {
    return queue_->sync([&]() -> OSStatus {
        if (shutDown_) {
            return status::badObject;
        }
        if (client.running) {
            return status::noError;
        }
        const AudioServerPlugInDriverInterface* t = *driver_;
        if (t->StartIO == nullptr) {
            return status::unsupportedOperation;
        }
        const auto started = t->StartIO(driver_, device_, client.clientID);
        if (started != status::noError) {
            return started;
        }
        client.running = true;
        client.runningIO.store(true);
        clients_.push_back(&client);
        recountClients();
        // Only the first client starts the clock; later ones join it without disturbing its time
        // line. During a pause the client is listed and waits for resume.
        if (clients_.size() == 1 && !paused_) {
            startClock();
        }
        return status::noError;
    });
}

// The client leaves the list, and the clock stops if it was the last, before the driver hears of
// it, so no cycle serves a client whose I/O has ended. After shutdown the client is no longer
// running and this returns noError.
OSStatus IOEngine::stop(ClientCore& client) {
    return queue_->sync([&]() -> OSStatus {
        if (!client.running) {
            return status::noError;
        }
        client.running = false;
        client.runningIO.store(false);
        std::erase(clients_, &client);
        recountClients();
        if (clients_.empty()) {
            stopClock();
        }
        const AudioServerPlugInDriverInterface* t = *driver_;
        return t->StopIO == nullptr ? status::unsupportedOperation : t->StopIO(driver_, device_, client.clientID);
    });
}

// Halts the cycles only: clients stay listed and running, and the driver gets no StopIO.
void IOEngine::pause() {
    queue_->sync([this] {
        paused_ = true;
        stopClock();
    });
}

// Takes the new configuration before starting the clock, which then reads a fresh anchor.
void IOEngine::resume(const IOConfiguration& configuration) {
    queue_->sync([&] {
        configuration_ = configuration;
        paused_ = false;
        if (!clients_.empty() && !shutDown_) {
            startClock();
        }
    });
}

void IOEngine::configure(const IOConfiguration& configuration) {
    queue_->sync([&] {
        // Only a changed rate restarts the clock, since tick times depend on it. Other changes,
        // such as streams or widths, are picked up by the next cycle.
        const bool newRate = configuration.rate != configuration_.rate;
        configuration_ = configuration;
        // Also when there was no rate (and so no clock) before.
        if (newRate && !clients_.empty() && !paused_ && !shutDown_) {
            startClock();
        }
    });
}

// Applies from the next start of the clock. A running clock keeps its own clockFrames_, because
// changing the size under it would move the time of every cycle number. Zero and anything above
// the maximum are refused.
bool IOEngine::setBufferFrameSize(std::uint32_t frames) {
    if (frames == 0 || frames > maximumIOFrames) {
        return false;
    }
    queue_->sync([&] { bufferFrames_ = frames; });
    return true;
}

// Can be called repeatedly; the destructor does so too. The clock stops before the clients are
// ended, and each gets its StopIO if the driver has one. From then on start answers badObject.
void IOEngine::shutdown() {
    queue_->sync([this] {
        if (shutDown_) {
            return;
        }
        shutDown_ = true;
        stopClock();
        const AudioServerPlugInDriverInterface* t = *driver_;
        for (auto* client : std::exchange(clients_, {})) {
            client->running = false;
            client->runningIO.store(false);
            if (t->StopIO != nullptr) {
                t->StopIO(driver_, device_, client->clientID);
            }
        }
        recountClients();
    });
}

// Must follow every change of the list; the cycle relies on these flags to skip reading or writing
// nobody needs.
void IOEngine::recountClients() {
    hasPlayers_ = std::any_of(clients_.begin(), clients_.end(),
                              [](const ClientCore* c) { return c->kind == ClientCore::Kind::player; });
    hasRecorders_ = std::any_of(clients_.begin(), clients_.end(),
                                [](const ClientCore* c) { return c->kind == ClientCore::Kind::recorder; });
}

// Stores the driver's anchor only on success, so after a failure the previous one stands.
bool IOEngine::readZeroTimeStamp() {
    const AudioServerPlugInDriverInterface* t = *driver_;
    double sampleTime = 0;
    std::uint64_t hostTime = 0;
    std::uint64_t seed = 0;
    if (t->GetZeroTimeStamp == nullptr ||
        t->GetZeroTimeStamp(driver_, device_, 0, &sampleTime, &hostTime, &seed) != status::noError) {
        return false;
    }
    anchorSampleTime_ = sampleTime;
    anchorHostTime_ = hostTime;
    anchorSeed_ = seed;
    return true;
}

// Time of a cycle's tick, always reckoned from the anchor. With 512 frames at 48000, cycle 3 is
// 1536 frames or 32 ms after it; the timebase ratio then turns nanoseconds into host ticks.
std::uint64_t IOEngine::hostTimeOf(std::uint64_t cycle) const noexcept {
    const auto base = mach::timebaseInfo();
    const long double frames = static_cast<long double>(cycle) * clockFrames_;
    const long double ticks = frames * 1e9L / static_cast<long double>(clockRate_) * base.denom / base.numer;
    return anchorHostTime_ + static_cast<std::uint64_t>(ticks);
}

// The first cycle strictly later than hostTime. With 512 frames at 48000, 25 ms after the anchor
// is frame 1200, so the estimate is 2; its tick at 21.3 ms has passed, which makes the answer 3.
// Before the anchor the answer is 0.
std::uint64_t IOEngine::cycleAfter(std::uint64_t hostTime) const noexcept {
    if (hostTime < anchorHostTime_) {
        return 0;
    }
    const auto base = mach::timebaseInfo();
    const long double ticks = static_cast<long double>(hostTime - anchorHostTime_);
    const long double frames = ticks * base.numer / base.denom * static_cast<long double>(clockRate_) / 1e9L;
    auto cycle = static_cast<std::uint64_t>(std::floor(frames / clockFrames_));
    // The float estimate may be one off either way; the tick times decide.
    while (cycle > 0 && hostTimeOf(cycle - 1) > hostTime) {
        --cycle;
    }
    while (hostTimeOf(cycle) <= hostTime) {
        ++cycle;
    }
    return cycle;
}

// Stops any earlier clock first, so at most one timer runs. Buffer size, rate and wrapper are
// taken over here and hold until the next start. The index must be set before scheduling, which
// computes the fire time from it.
void IOEngine::startClock() {
    stopClock();
    // Written as a negation so that NaN, which fails every comparison, is caught as well.
    if (!(configuration_.rate > 0) || !std::isfinite(configuration_.rate)) {
        return;  // no nominal rate, no clock
    }
    if (!readZeroTimeStamp()) {
        // Without an anchor from the driver the time line starts at sample 0 now.
        anchorSampleTime_ = 0;
        anchorHostTime_ = mach::absoluteTime();
        anchorSeed_ = 0;
    }
    clockFrames_ = bufferFrames_;
    clockRate_ = configuration_.rate;
    wrapper_ = Server::shared().cycleWrapper();
    cycleIndex_ = cycleAfter(mach::absoluteTime());
    timer_ = dispatch::Timer::create(queue_);
    const auto epoch = epoch_;
    timer_->setEventHandler([this, epoch] { cycle(epoch); });
    scheduleCycle();
    timer_->resume();
}

void IOEngine::stopClock() {
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    // A timer event already queued can still run after the cancel; its older epoch makes cycle
    // ignore it.
    ++epoch_;
}

void IOEngine::scheduleCycle() { timer_->schedule(dispatch::Time::fromTicks(hostTimeOf(cycleIndex_))); }

void IOEngine::cycle(std::uint64_t epoch) {
    if (epoch != epoch_ || !timer_) {
        return;
    }
    // A new seed means a new time line (the rate changed): start again from its anchor.
    const auto seed = anchorSeed_;
    const auto sampleTime = anchorSampleTime_;
    const auto hostTime = anchorHostTime_;
    // Reading overwrites the anchor, hence the copies above. On a new seed the new anchor stays,
    // the index is recomputed against it, and this tick does no I/O.
    if (readZeroTimeStamp() && anchorSeed_ != seed) {
        cycleIndex_ = cycleAfter(mach::absoluteTime());
        scheduleCycle();
        return;
    }
    // With the seed unchanged the old anchor is put back, because cycleIndex_ counts from it;
    // keeping the newer one would shift every tick.
    anchorSampleTime_ = sampleTime;
    anchorHostTime_ = hostTime;
    if (wrapper_) {
        wrapper_(&IOEngine::cycleBody, this);
    } else {
        performCycle();
    }
    ++cycleCounter_;
    // Late in real time: skip to the cycle that is due rather than run a burst.
    const auto due = cycleAfter(mach::absoluteTime());
    // due - 1 is the latest cycle whose time has come. On time after cycle 10, due is 11 and the
    // next is 11; if cycle 14 has been reached by then, due is 15 and the run goes on at 14,
    // leaving out 11 to 13.
    cycleIndex_ = std::max(cycleIndex_ + 1, due > 0 ? due - 1 : 0);
    scheduleCycle();
}

// A static function taking a plain pointer, so that the wrapper can call the cycle without knowing
// the engine's type.
void IOEngine::cycleBody(void* engine) { static_cast<IOEngine*>(engine)->performCycle(); }

void IOEngine::performCycle() noexcept {
    const auto frames = clockFrames_;
    // Output starts at the cycle's own sample time and input one buffer earlier: with the anchor
    // at sample 0 and 512 frames, cycle 3 has 1536 and 1024.
    const double outputTime = anchorSampleTime_ + static_cast<double>(cycleIndex_) * frames;
    const AudioServerPlugInIOCycleInfo info{cycleCounter_, frames, outputTime - frames, outputTime,
                                            hostTimeOf(cycleIndex_)};

    if (hasRecorders_ && configuration_.inputStream != unknownObject) {
        const auto width = configuration_.inputChannels;
        // Cleared first, so recorders get silence, not the previous cycle's samples, when the
        // driver declines the read. The width must not exceed maximumIOChannels, for which the
        // buffer is sized.
        std::memset(input_.data(), 0, std::size_t{frames} * width * sizeof(float));
        runOperation(driver_, device_, audioserverplugin::ioOperation::readInput, configuration_.inputStream, frames,
                     info, input_.data());
        for (auto* client : clients_) {
            if (client->kind == ClientCore::Kind::recorder) {
                client->record(input_.data(), frames, width, info.mInputSampleTime);
            }
        }
    }

    if (hasPlayers_ && configuration_.outputStream != unknownObject) {
        const auto width = configuration_.outputChannels;
        float* const output = output_.data();
        std::memset(output, 0, std::size_t{frames} * width * sizeof(float));
        bool outputTaken = false;
        for (auto* client : clients_) {
            if (client->kind != ClientCore::Kind::player) {
                continue;
            }
            const auto channels = client->channels;
            // Counted for each player in each cycle, even one without a render function.
            client->framesPlayed.fetch_add(frames, std::memory_order_relaxed);
            if (!client->render) {
                continue;
            }
            if (!outputTaken && channels == width) {
                // The first player of the stream's own width renders in place; the others are added.
                client->render(output, frames, channels, outputTime);
                outputTaken = true;
                continue;
            }
            float* const scratch = client->scratch.data();
            std::memset(scratch, 0, std::size_t{frames} * channels * sizeof(float));
            client->render(scratch, frames, channels, outputTime);
            // Only channels both sides have are added: a mono player reaches channel 0 of a stereo
            // stream, and a stereo player on a mono stream loses its second channel.
            const auto shared = std::min(channels, width);
            for (std::uint32_t i = 0; i < frames; ++i) {
                for (std::uint32_t c = 0; c < shared; ++c) {
                    output[std::size_t{i} * width + c] += scratch[std::size_t{i} * channels + c];
                }
            }
        }
        // Also reached when no player rendered anything; the driver then receives the zeros set
        // above.
        runOperation(driver_, device_, audioserverplugin::ioOperation::writeMix, configuration_.outputStream, frames,
                     info, output);
    }
}

}  // namespace platform::hal::detail
