// A device factory for tests that care about the order of device calls rather than the audio: every I/O it
// makes writes what is done to it into one shared log ("open#2 speakers 44100", "stop#1", ...), keeps its
// render handler for the test to call, and fails the step a test names. Hardware queries answer from a
// table of device formats.
#pragma once

#include <Routing/PhysicalDeviceIO.hpp>
#include <Routing/PhysicalDeviceIOError.hpp>
#include <Routing/PhysicalDeviceIOFactory.hpp>

#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace routingtest {

// Writes into a log that its factory and sibling devices share, so calls made on several devices
// land in one list and their relative order can be compared. The number in each entry tells the
// devices apart. The render handler is only stored: a test stands in for the device's audio cycle
// by calling render() itself.
class FakeDeviceIO final : public brume::PhysicalDeviceIO {
public:
    FakeDeviceIO(int number, RenderHandler render, std::shared_ptr<std::vector<std::string>> log)
        : number_(number), render_(std::move(render)), log_(std::move(log)) {}

    // The entry is logged before the failure is thrown, so a refused open still appears in the
    // sequence.
    void open(const std::string& uid, brume::AudioDirection, const brume::AudioStreamFormat& format) override {
        std::ostringstream entry;
        entry << "open#" << number_ << " " << uid << " " << format.sampleRate() << " " << format.channels();
        log_->push_back(entry.str());
        if (failOpen) {
            throw *failOpen;
        }
    }
    // failStart is read but not cleared, so further starts of this same device would throw again.
    void start() override {
        log_->push_back("start#" + std::to_string(number_));
        if (failStart) {
            throw *failStart;
        }
    }
    void stop() override { log_->push_back("stop#" + std::to_string(number_)); }
    void close() override { log_->push_back("close#" + std::to_string(number_)); }
    brume::SharedOutputControlState readOutputControls() override { return brume::SharedOutputControlState::unavailable; }
    bool writeOutputControls(const brume::SharedOutputControlState&) override { return false; }

    const RenderHandler& render() const noexcept { return render_; }

    std::optional<brume::PhysicalDeviceIOError> failOpen;
    std::optional<brume::PhysicalDeviceIOError> failStart;

private:
    int number_;
    RenderHandler render_;
    std::shared_ptr<std::vector<std::string>> log_;
};

class FakeDeviceFactory final : public brume::PhysicalDeviceIOFactory {
public:
    using IO = brume::PhysicalDeviceIO;

    std::shared_ptr<IO> makeRenderIO(brume::AudioDirection, IO::RenderHandler render, IO::DevicesHandler devices,
                                     IO::DefaultDeviceHandler defaultDevice) override {
        // Numbers begin at 1 and are taken before the device is added, so device n is made[n - 1].
        // The suffix appears when a caller passes a device-list or default-device handler; a plain
        // output logs just "make#1".
        log->push_back(std::string("make#") + std::to_string(made.size() + 1) +
                       (devices || defaultDevice ? " with system handlers" : ""));
        auto io = std::make_shared<FakeDeviceIO>(static_cast<int>(made.size() + 1), std::move(render), log);
        // Taking the pending failure and clearing it in one step limits it to this device. It is
        // handed over rather than thrown here, so it surfaces at open() or start(), after "make#n"
        // is already in the log.
        io->failOpen = std::exchange(nextOpenFailure, std::nullopt);
        io->failStart = std::exchange(nextStartFailure, std::nullopt);
        made.push_back(io);
        return io;
    }
    // Going through makeRenderIO() keeps one number sequence for all kinds of device. The format
    // handler is dropped.
    std::shared_ptr<IO> makeRouteIO(brume::AudioDirection direction, IO::RenderHandler render, IO::DevicesHandler devices,
                                    IO::DefaultDeviceHandler defaultDevice, IO::FormatHandler) override {
        return makeRenderIO(direction, std::move(render), std::move(devices), std::move(defaultDevice));
    }
    std::shared_ptr<IO> makeObserverIO(brume::AudioDirection direction, IO::DevicesHandler devices,
                                       IO::DefaultDeviceHandler defaultDevice) override {
        return makeRenderIO(direction, {}, std::move(devices), std::move(defaultDevice));
    }
    // Logged before the lookup, so an unknown device leaves its "discover" entry as well as
    // raising deviceNotFound.
    brume::AudioStreamFormat discoverFormat(const std::string& uid, brume::AudioDirection) override {
        log->push_back("discover " + uid);
        const auto found = formats.find(uid);
        if (found == formats.end()) {
            throw brume::PhysicalDeviceIOError::deviceNotFound();
        }
        return found->second;
    }
    void selectVirtualEndpoint(brume::AudioDirection) override {}
    std::optional<brume::AudioDeviceIdentity> defaultDevice(brume::AudioDirection) override { return std::nullopt; }
    void setDefaultDevice(const std::string&, brume::AudioDirection, brume::DeviceSelectionMode) override {}
    brume::AudioStreamFormat virtualEndpointFormat(brume::AudioDirection, const brume::AudioStreamFormat& fallback) override {
        return fallback;
    }
    std::shared_ptr<void> makeFormatObserver(brume::AudioDirection, FormatObserverHandler) override { return nullptr; }
    bool setVirtualStreamChannels(std::uint32_t, brume::AudioDirection) override { return true; }
    bool setNominalRate(const std::string&, double) override { return true; }
    std::optional<brume::SpeakerList> speakers(const std::string&, brume::AudioDirection) override { return std::nullopt; }
    std::vector<brume::AudioDeviceIdentity> devices(brume::AudioDirection) override { return {}; }

    static brume::AudioStreamFormat format(std::uint32_t channels, double rate = 48000) {
        return {rate, channels, false, brume::AudioSampleRepresentation::float32};
    }

    // Devices hold this same vector. Clear it in place between steps; assigning a new vector would
    // leave existing devices writing to the old one.
    std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
    std::map<std::string, brume::AudioStreamFormat> formats;
    // Shared ownership keeps a device and its render handler reachable after the code under test
    // has let go of it.
    std::vector<std::shared_ptr<FakeDeviceIO>> made;
    std::optional<brume::PhysicalDeviceIOError> nextOpenFailure;
    std::optional<brume::PhysicalDeviceIOError> nextStartFailure;
};

}  // namespace routingtest
