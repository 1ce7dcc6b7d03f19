// Bringing the simulated machine up from its configuration file.
#include <Simulation/SimulatedSystem.hpp>

#include "WavRecorder.hpp"

#include <AppKit/RunningApplicationTestControls.hpp>
#include <CoreFoundation/String.hpp>
#include <Dispatch/Queue.hpp>
#include <HAL/HAL.hpp>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <numbers>
#include <vector>

namespace platform::simulation {

namespace {

using nlohmann::json;
namespace test = hal::test;

// What start() set up; kept for the process's life and never torn down (devices keep playing into it).
struct Machine {
    // Held by pointer because the writer thread and the device's I/O both refer to a recorder by
    // its address, which must not change when the vector grows.
    std::vector<std::unique_ptr<detail::WavRecorder>> recorders;
    std::vector<std::shared_ptr<hal::Player>> players;
    std::shared_ptr<dispatch::Queue> defaultsQueue;
};
// Null until start() has a usable configuration. addDevice, addApplication and publishDefaults
// dereference it unchecked, so they may run only after start() has set it.
Machine* machine = nullptr;  // reachable for the process's life

// The fallback's type picks the conversion, so string reads name std::string explicitly; a bare
// literal would deduce const char*. A missing key gives the fallback, but a key that is present
// and null throws: a null sampleRate in the first device is reported as "devices[0].sampleRate:
// wrong kind of value".
template <class T>
T value(const json& object, const char* key, T fallback, const std::string& where) {
    const auto found = object.find(key);
    if (found == object.end()) {
        return fallback;
    }
    try {
        return found->get<T>();
    } catch (const json::exception&) {
        throw SimulationError(where + "." + key + ": wrong kind of value");
    }
}

// With base /etc/sim, "out.wav" becomes /etc/sim/out.wav, while "/tmp/out.wav" is kept as given.
std::filesystem::path resolved(const std::filesystem::path& base, const std::string& path) {
    const std::filesystem::path given(path);
    return given.is_absolute() ? given : base / given;
}

struct Tone {
    double frequency = 0;
    float amplitude = 0;
};

// A missing key gives nullopt, which addDevice takes as no input signal and addApplication
// replaces with its own default. An empty object is different: it gives 440 Hz at amplitude 0.25.
std::optional<Tone> tone(const json& object, const std::string& where) {
    const auto found = object.find("tone");
    if (found == object.end()) {
        return std::nullopt;
    }
    if (!found->is_object()) {
        throw SimulationError(where + ".tone: not an object");
    }
    const Tone made{value(*found, "frequency", 440.0, where + ".tone"), value(*found, "amplitude", 0.25F, where + ".tone")};
    // The negated comparison also refuses NaN, which would slip through a plain test for zero or
    // less.
    if (!(made.frequency > 0) || !std::isfinite(made.amplitude)) {
        throw SimulationError(where + ".tone: frequency must be positive and amplitude finite");
    }
    return made;
}

hal::AudioObjectID deviceWithUID(const std::string& uid) {
    const auto text = cf::Retained<cf::StringRef>::adopt(cf::stringCreateWithUTF8(uid));
    auto reference = text.get();
    hal::AudioObjectID device = hal::unknownObject;
    // The translation carries addresses, not values: the query reads the string reference out of
    // `reference` and writes the id into `device`. Both variables, and `text`, which owns the
    // string, must outlive the call.
    hal::AudioValueTranslation translation{&reference, sizeof reference, &device, sizeof device};
    std::uint32_t size = sizeof translation;
    const hal::AudioObjectPropertyAddress where{hal::property::translateUIDToDevice, hal::scope::global,
                                                hal::mainElement};
    if (hal::AudioObjectGetPropertyData(hal::systemObject, &where, 0, nullptr, &size, &translation) != 0) {
        return hal::unknownObject;
    }
    return device;
}

void addDevice(const json& entry, std::size_t index, const std::filesystem::path& base) {
    const std::string where = "devices[" + std::to_string(index) + "]";
    if (!entry.is_object()) {
        throw SimulationError(where + ": not an object");
    }
    const auto uid = value<std::string>(entry, "uid", "", where);
    test::PhysicalDeviceDescription description(uid, value<std::string>(entry, "name", uid, where),
                                                value<std::string>(entry, "manufacturer", "Simulated", where));
    const auto rate = value(entry, "sampleRate", 48000.0, where);
    const auto outputs = value(entry, "outputChannels", 2U, where);
    description.setNominalRate(rate);
    description.setOutputChannels(outputs);
    description.setInputChannels(value(entry, "inputChannels", 0U, where));
    description.setIOBufferFrames(value(entry, "bufferFrames", 512U, where));
    if (const auto signal = tone(entry, where)) {
        description.setInputSignal(test::signal::sine(signal->frequency, signal->amplitude));
    }
    const auto device = test::addPhysicalDevice(description);
    if (device == hal::unknownObject) {
        throw SimulationError(where + ": the device cannot be added (empty or repeated uid, or bufferFrames "
                                      "outside 1 to 4096)");
    }
    // The recorder joins the device's I/O by id, so it can be made only after the device was
    // added. Naming a wavFile for a device with outputChannels 0 makes the recorder throw, which
    // ends start().
    if (const auto file = value<std::string>(entry, "wavFile", "", where); !file.empty()) {
        machine->recorders.push_back(std::make_unique<detail::WavRecorder>(device, outputs, rate, resolved(base, file)));
    }
}

void setDefaults(const json& defaults) {
    const std::pair<const char*, hal::AudioObjectPropertySelector> keys[] = {
        {"output", hal::property::defaultOutputDevice},
        {"systemOutput", hal::property::defaultSystemOutputDevice},
        {"input", hal::property::defaultInputDevice}};
    for (const auto& [key, selector] : keys) {
        const auto uid = value<std::string>(defaults, key, "", "defaults");
        // An absent or empty uid leaves that default as it is. The keys are applied in order, so
        // when "input" is refused, "output" and "systemOutput" may already have been set.
        if (!uid.empty() && !test::setDefaultDevice(selector, uid)) {
            throw SimulationError(std::string("defaults.") + key + ": no device " + uid + " can take it");
        }
    }
}

hal::PlayerRenderFunction tonePlayer(Tone signal, double rate) {
    // The phase is kept per player and wrapped, so the tone stays clean however long it plays; the render
    // runs on one I/O thread at a time.
    auto phase = std::make_shared<double>(0.0);
    // Radians per frame: 440 Hz at 48000 frames per second gives about 0.0576, so one cycle takes
    // about 109 frames.
    const double step = 2.0 * std::numbers::pi * signal.frequency / rate;
    // The phase is captured through a pointer, so copies of the returned function continue one
    // tone instead of each starting at zero, and the const call operator can still advance it.
    return [signal, step, phase](float* interleaved, std::uint32_t frames, std::uint32_t channels, double) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            const auto sample = signal.amplitude * static_cast<float>(std::sin(*phase));
            *phase = std::fmod(*phase + step, 2.0 * std::numbers::pi);
            for (std::uint32_t c = 0; c < channels; ++c) {
                // Every channel gets the same sample. Frame 3, channel 1 of a stereo buffer is
                // element 3 * 2 + 1 = 7.
                interleaved[i * channels + c] = sample;
            }
        }
    };
}

void addApplication(const json& entry, std::size_t index) {
    const std::string where = "applications[" + std::to_string(index) + "]";
    if (!entry.is_object()) {
        throw SimulationError(where + ": not an object");
    }
    const auto uid = value<std::string>(entry, "plays", "", where);
    const auto device = deviceWithUID(uid);
    if (device == hal::unknownObject) {
        throw SimulationError(where + ".plays: no device " + uid);
    }
    const auto process = value(entry, "processIdentifier", 0, where);
    // Without a positive processIdentifier no simulated process is registered, and
    // bundleIdentifier and name are not read. The registration comes before the player is created,
    // so the process is already described when something plays on its behalf.
    if (process > 0) {
        appkit::test::SimulatedProcess simulated;
        simulated.bundleIdentifier = value<std::string>(entry, "bundleIdentifier", "", where);
        simulated.localizedName = value<std::string>(entry, "name", "", where);
        simulated.executablePath = "/Applications/" + simulated.localizedName.value_or("Application") + ".app";
        simulated.isApplication = true;
        appkit::test::setProcess(process, simulated);
    }
    const auto signal = tone(entry, where).value_or(Tone{440.0, 0.25F});
    // The tone's step is computed from the entry's own sampleRate; the device's rate is not
    // consulted.
    auto player = hal::Player::create(device, value(entry, "channels", 2U, where),
                                      tonePlayer(signal, value(entry, "sampleRate", 48000.0, where)), process);
    if (!player || player->start() != 0) {
        throw SimulationError(where + ": cannot play into " + uid);
    }
    // Only players that have started get here. The list holds the reference that keeps them alive
    // after this function returns.
    machine->players.push_back(std::move(player));
}

// Gives an empty string when there is no default device or a query fails, so writeDefaults
// publishes "" for it.
std::string defaultUID(hal::AudioObjectPropertySelector selector) {
    hal::AudioObjectID device = hal::unknownObject;
    std::uint32_t size = sizeof device;
    const hal::AudioObjectPropertyAddress where{selector, hal::scope::global, hal::mainElement};
    if (hal::AudioObjectGetPropertyData(hal::systemObject, &where, 0, nullptr, &size, &device) != 0 ||
        device == hal::unknownObject) {
        return {};
    }
    cf::StringRef uid = nullptr;
    // The size is both input and output of the query; it still describes the device id from the
    // first call and has to be set again for a string reference.
    size = sizeof uid;
    const hal::AudioObjectPropertyAddress uidAddress{hal::property::deviceUID, hal::scope::global, hal::mainElement};
    if (hal::AudioObjectGetPropertyData(device, &uidAddress, 0, nullptr, &size, &uid) != 0 || uid == nullptr) {
        return {};
    }
    // The uid property hands its caller a reference to release. Adopting it does that on return,
    // after the text has been copied out.
    const auto owned = cf::Retained<cf::StringRef>::adopt(uid);
    return cf::stringGetUTF8(owned.get());
}

// Replaces the file in one rename, so a reader never sees half of it.
void writeDefaults(const std::filesystem::path& file) {
    const json state = {{"output", defaultUID(hal::property::defaultOutputDevice)},
                        {"systemOutput", defaultUID(hal::property::defaultSystemOutputDevice)},
                        {"input", defaultUID(hal::property::defaultInputDevice)}};
    // Kept beside the target so that the rename stays within one file system.
    const auto temporary = file.string() + ".new";
    {
        // The inner block closes the stream, and so flushes it, before the rename puts the file in
        // place.
        std::ofstream out(temporary, std::ios::trunc);
        out << state.dump() << "\n";
    }
    std::error_code ignored;
    // The error_code overload reports a failure without throwing into the listener that called
    // this; the previous file then stays as it was.
    std::filesystem::rename(temporary, file, ignored);
}

// The system's default devices as the settings window would show them, kept current in a file.
void publishDefaults(const std::filesystem::path& file) {
    machine->defaultsQueue = dispatch::Queue::create("platform.simulation.defaults");
    for (const auto selector : {hal::property::defaultOutputDevice, hal::property::defaultSystemOutputDevice,
                                hal::property::defaultInputDevice}) {
        const hal::AudioObjectPropertyAddress where{selector, hal::scope::global, hal::mainElement};
        // Whichever default changes, all three are queried and written again, so the listeners
        // need no state of their own. The path is captured by value because they outlive this
        // call.
        hal::AudioObjectAddPropertyListenerBlock(
            hal::systemObject, &where, machine->defaultsQueue,
            hal::makeListenerBlock([file](std::uint32_t, const hal::AudioObjectPropertyAddress*) { writeDefaults(file); }));
    }
    // The listeners fire only on changes, so the initial state has to be written here.
    writeDefaults(file);
}

json readConfiguration(const std::filesystem::path& path) {
    std::ifstream file(path);
    if (!file) {
        throw SimulationError(path.string() + ": cannot be read");
    }
    try {
        return json::parse(file);
    } catch (const json::exception& error) {
        throw SimulationError(path.string() + ": " + error.what());
    }
}

}  // namespace

std::filesystem::path configurationPath() {
    const char* named = std::getenv(std::string(configurationVariable).c_str());
    // A variable that is set but empty counts as unset and selects the built-in path.
    return named != nullptr && named[0] != '\0' ? std::filesystem::path(named)
                                                : std::filesystem::path(PLATFORM_SIMULATION_DEFAULT_CONFIGURATION);
}

// The steps depend on each other: defaults and applications name devices by uid, so the devices
// must exist first. The first error leaves by exception, and what was set up before it stays.
void start() {
    if (machine != nullptr) {
        return;
    }
    const auto path = configurationPath();
    const auto configuration = readConfiguration(path);
    if (!configuration.is_object()) {
        throw SimulationError(path.string() + ": not a JSON object");
    }
    // Made absolute so that the relative paths in the configuration follow the file's folder, not
    // the working directory.
    const auto base = std::filesystem::absolute(path).parent_path();
    // Created only once the file has parsed as an object, so after an unreadable or malformed file
    // a later start() reads it again.
    machine = new Machine;
    if (const auto folder = value<std::string>(configuration, "plugIns", "", "configuration"); !folder.empty()) {
        hal::server::loadPlugIns(resolved(base, folder));
    }
    const auto devices = configuration.value("devices", json::array());
    for (std::size_t i = 0; i < devices.size(); ++i) {
        addDevice(devices[i], i, base);
    }
    setDefaults(configuration.value("defaults", json::object()));
    const auto applications = configuration.value("applications", json::array());
    for (std::size_t i = 0; i < applications.size(); ++i) {
        addApplication(applications[i], i);
    }
    // Comes last so that the first state written already includes the configured defaults.
    if (const auto file = value<std::string>(configuration, "defaultsFile", "", "configuration"); !file.empty()) {
        publishDefaults(resolved(base, file));
    }
}

}  // namespace platform::simulation
