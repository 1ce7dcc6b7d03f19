// Client names from the audio server's process objects: which processes run I/O on the virtual device,
// and what each is called.
#include <Control/AudioClientNames.hpp>

#include <BrumeCore/BrumeVirtualEndpointUIDs.hpp>
#include <BrumeCore/TextRules.hpp>

#include <AppKit/ProcessInformation.hpp>
#include <AppKit/RunningApplication.hpp>
#include <CoreFoundation/String.hpp>
#include <HAL/AudioObject.hpp>
#include <HAL/ProcessObjects.hpp>

#include <utf8proc.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <set>

namespace brume {

namespace {

namespace hal = platform::hal;
using hal::AudioObjectID;
using hal::AudioObjectPropertyAddress;

constexpr std::string_view ownBundlePrefix = "com.northfen.Brume";
constexpr std::uint32_t pathBufferBytes = 4096;

AudioObjectPropertyAddress address(hal::AudioObjectPropertySelector selector,
                                   hal::AudioObjectPropertyScope scope = hal::scope::global) {
    return {selector, scope, hal::mainElement};
}

// The device for a UID through the system object's translation; 0 when none or on failure.
AudioObjectID deviceForUID(std::string_view uid) {
    // Retained lets the string go at the end of the function, so it outlives the property call,
    // which reads it through the translation record.
    const auto string = platform::cf::Retained<platform::cf::StringRef>::adopt(platform::cf::stringCreateWithUTF8(uid));
    if (!string) {
        return hal::unknownObject;
    }
    auto reference = string.get();
    AudioObjectID device = hal::unknownObject;
    // Holds addresses, not values: the server reads the string reference through the first and
    // writes the id through the second, so `device` stays unknownObject if nothing is written.
    hal::AudioValueTranslation translation{&reference, sizeof reference, &device, sizeof device};
    std::uint32_t size = sizeof translation;
    const auto where = address(hal::property::translateUIDToDevice);
    if (hal::AudioObjectGetPropertyData(hal::systemObject, &where, 0, nullptr, &size, &translation) != 0) {
        return hal::unknownObject;
    }
    return device;
}

// A list of 32-bit ids; every failure, and size 0, is an empty list.
std::vector<std::uint32_t> readUInt32ArrayProperty(AudioObjectID object, const AudioObjectPropertyAddress& where) {
    std::uint32_t size = 0;
    if (hal::AudioObjectGetPropertyDataSize(object, &where, 0, nullptr, &size) != 0 || size == 0) {
        return {};
    }
    // Whole ids only: 10 bytes give 2 values, and 3 bytes give none, which the next check turns
    // into an empty list.
    std::vector<std::uint32_t> values(size / sizeof(std::uint32_t), 0);
    if (values.empty()) {
        return {};
    }
    size = static_cast<std::uint32_t>(values.size() * sizeof(std::uint32_t));
    if (hal::AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, values.data()) != 0) {
        return {};
    }
    // The list can shrink between the two calls: room for 5 ids with 12 bytes delivered leaves 3.
    // The minimum keeps the resize from adding zero ids.
    values.resize(std::min<std::size_t>(values.size(), size / sizeof(std::uint32_t)));
    return values;
}

// Reads one fixed-size value. A delivered size other than T's counts as a failure, so a partly
// filled value never reaches the caller as a complete one.
template <class T>
std::optional<T> readValue(AudioObjectID object, const AudioObjectPropertyAddress& where) {
    T value{};
    std::uint32_t size = sizeof value;
    if (hal::AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, &value) != 0 || size != sizeof value) {
        return std::nullopt;
    }
    return value;
}

using ResponsibleFunction = int (*)(int);

// Looked up once per process among the images already loaded; none when no image has it.
ResponsibleFunction responsibleFunction() {
    // The static keeps the first lookup's result, a null one included, so an image loaded later is
    // not noticed.
    static const auto function = reinterpret_cast<ResponsibleFunction>(
        dlsym(RTLD_DEFAULT, "responsibility_get_pid_responsible_for_pid"));
    return function;
}

// Invalid sequences become U+FFFD, one per offending byte.
std::string repairedUTF8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    const auto* cursor = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
    auto remaining = static_cast<utf8proc_ssize_t>(bytes.size());
    // The bytes 61 FF 62 become a, U+FFFD, b: 5 bytes from 3. Each pass advances by at least one
    // byte, so the loop ends on any input.
    while (remaining > 0) {
        utf8proc_int32_t scalar = 0;
        auto length = utf8proc_iterate(cursor, remaining, &scalar);
        if (length <= 0) {
            scalar = 0xFFFD;
            length = 1;
        }
        std::array<utf8proc_uint8_t, 4> encoded{};
        const auto written = utf8proc_encode_char(scalar, encoded.data());
        text.append(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(written));
        cursor += length;
        remaining -= length;
    }
    return text;
}

// The components of a file path: "/" for the root of an absolute path, then each non-empty part.
std::vector<std::string> pathComponents(std::string_view path) {
    std::vector<std::string> components;
    if (path.starts_with('/')) {
        components.emplace_back("/");
    }
    std::size_t start = 0;
    while (start < path.size()) {
        // Without a further slash, find gives npos and the minimum turns that into the end of the
        // path. "/usr//bin/" yields "/", "usr", "bin": the doubled and trailing slashes only
        // produce empty parts, which are dropped.
        const auto end = std::min(path.find('/', start), path.size());
        if (end > start) {
            components.emplace_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return components;
}

}  // namespace

// The first component ending in .app wins, hence the outermost bundle:
// /Applications/Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/tool gives Outer. Without a
// bundle the last component is the name, so /usr/bin/tool gives tool; an empty path gives none.
std::optional<std::string> processNameFromPath(std::string_view pathBytes) {
    const auto text = repairedUTF8(pathBytes.substr(0, std::min(pathBytes.find('\0'), pathBytes.size())));
    const auto components = pathComponents(text);
    constexpr std::string_view bundleExtension = ".app";
    for (const auto& component : components) {
        // Any executable inside an application bundle is named after the bundle.
        if (component.size() > bundleExtension.size() && component.ends_with(bundleExtension)) {
            return component.substr(0, component.size() - bundleExtension.size());
        }
    }
    if (components.empty()) {
        return std::nullopt;
    }
    return components.back();
}

// The reported length is clamped to the buffer before the view is built, so the view cannot reach
// past the array. A length of zero or less gives none.
std::optional<std::string> processName(std::int32_t processIdentifier) {
    std::array<char, pathBufferBytes> buffer{};
    const auto written = platform::appkit::processPath(processIdentifier, buffer.data(), pathBufferBytes);
    if (written <= 0) {
        return std::nullopt;
    }
    return processNameFromPath({buffer.data(), std::min<std::size_t>(static_cast<std::size_t>(written), buffer.size())});
}

// Prefers the application responsible for the process, so that a helper process appears under the
// application it works for. None means the process is not listed: its pid is unreadable, it is
// this process, it belongs to the product, or no name was found.
std::optional<std::string> clientName(AudioObjectID process) {
    const auto pid = readValue<std::int32_t>(process, address(hal::property::processPID));
    if (!pid || *pid < 1) {
        return std::nullopt;
    }
    auto responsible = *pid;
    if (const auto function = responsibleFunction()) {
        // An answer below 1 is no usable pid; the process then stands for itself.
        responsible = function(*pid);
        if (responsible < 1) {
            responsible = *pid;
        }
    }
    const bool ownProcess = *pid == static_cast<std::int32_t>(getpid());
    if (const auto application = platform::appkit::runningApplication(responsible)) {
        if (application->bundleIdentifier && application->bundleIdentifier->starts_with(ownBundlePrefix)) {
            return std::nullopt;  // the product's own applications are not listed
        }
        if (ownProcess) {
            return std::nullopt;
        }
        if (application->localizedName) {
            return application->localizedName;
        }
        // The fallback names the process itself, not the responsible one.
        return processName(*pid);
    }
    if (ownProcess) {
        return std::nullopt;
    }
    return processName(*pid);
}

// Keeps the processes that run I/O in this direction and have the virtual device among their
// devices of that direction, then names them through clientName. Without the device the list is
// empty, the same as with no clients.
std::vector<std::string> clientNames(AudioDirection direction) {
    const auto uid = BrumeVirtualEndpointUIDs::device;
    if (uid.empty()) {
        return {};
    }
    const auto device = deviceForUID(uid);
    if (device == hal::unknownObject) {
        return {};
    }
    const auto processes = readUInt32ArrayProperty(hal::systemObject, address(hal::property::processObjectList));
    const bool output = direction == AudioDirection::output;
    const auto runningSelector = output ? hal::property::processIsRunningOutput : hal::property::processIsRunningInput;
    const auto devicesScope = output ? hal::scope::output : hal::scope::input;

    std::vector<std::string> names;
    for (const auto process : processes) {
        // An unreadable flag counts as not running. It is tested before the device list, which
        // takes two more property calls.
        const auto running = readValue<std::uint32_t>(process, address(runningSelector));
        if (!running || *running == 0) {
            continue;
        }
        const auto devices = readUInt32ArrayProperty(process, address(hal::property::processDevices, devicesScope));
        if (std::find(devices.begin(), devices.end(), device) == devices.end()) {
            continue;
        }
        if (auto name = clientName(process)) {
            names.push_back(std::move(*name));
        }
    }

    // One entry per name (canonically equivalent spellings are one name), in code-point order of the
    // canonical forms.
    std::vector<std::pair<std::string, std::string>> keyed;
    std::set<std::string> seen;
    for (auto& name : names) {
        auto key = text::canonicalForm(name);
        // insert copies the key because the next line moves it. The first spelling met is the one
        // kept: B, A, B leaves B, A here and A, B after the sort.
        if (seen.insert(key).second) {
            keyed.emplace_back(std::move(key), std::move(name));
        }
    }
    // Bytewise order of UTF-8 is code-point order, and the keys are unique, so the unstable sort
    // has no ties to reorder.
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> result;
    result.reserve(keyed.size());
    for (auto& entry : keyed) {
        result.push_back(std::move(entry.second));
    }
    return result;
}

}  // namespace brume
