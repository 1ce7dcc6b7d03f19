// Shared by the HAL stand-in's tests: typed property reads and writes, a listener that records the notices
// it hears on its own queue, the test driver bundle and its probe, and a fixture that leaves the simulated
// platform as it found it.
#pragma once

#include "TestDriverProbe.hpp"

#include <HAL/HAL.hpp>

#include <CoreFoundation/Data.hpp>
#include <CoreFoundation/String.hpp>
#include <Dispatch/Queue.hpp>
#include <Dispatch/VirtualTime.hpp>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace haltest {

namespace hal = platform::hal;
namespace dispatch = platform::dispatch;
namespace cf = platform::cf;
using hal::AudioObjectID;
using hal::AudioObjectPropertyAddress;
using hal::fourCC;
using hal::OSStatus;

inline std::filesystem::path testPlugIns() { return HAL_TEST_PLUGINS_DIR; }
inline std::filesystem::path testBundle() { return testPlugIns() / "TestDriver.driver"; }

constexpr AudioObjectPropertyAddress address(std::uint32_t selector, std::uint32_t scope = hal::scope::global) {
    return {selector, scope, hal::mainElement};
}

template <class T>
struct Read {
    OSStatus status;
    T value;
    std::uint32_t size;
};

template <class T>
Read<T> read(AudioObjectID object, AudioObjectPropertyAddress where) {
    Read<T> result{0, T{}, sizeof(T)};
    result.status = hal::AudioObjectGetPropertyData(object, &where, 0, nullptr, &result.size, &result.value);
    return result;
}

inline std::vector<AudioObjectID> readIDs(AudioObjectID object, AudioObjectPropertyAddress where) {
    std::uint32_t size = 0;
    if (hal::AudioObjectGetPropertyDataSize(object, &where, 0, nullptr, &size) != 0) {
        return {};
    }
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    if (hal::AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, ids.data()) != 0) {
        return {};
    }
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
}

inline std::optional<std::string> readString(AudioObjectID object, AudioObjectPropertyAddress where) {
    const auto value = read<cf::StringRef>(object, where);
    if (value.status != 0 || value.value == nullptr) {
        return std::nullopt;
    }
    const auto owned = cf::Retained<cf::StringRef>::adopt(value.value);
    return cf::stringGetUTF8(owned.get());
}

template <class T>
OSStatus write(AudioObjectID object, AudioObjectPropertyAddress where, const T& value) {
    return hal::AudioObjectSetPropertyData(object, &where, 0, nullptr, sizeof value, &value);
}

// 'duid' on the system object; 0 when no device has the UID.
inline AudioObjectID deviceForUID(const std::string& uid) {
    const auto string = cf::Retained<cf::StringRef>::adopt(cf::stringCreateWithUTF8(uid));
    auto reference = string.get();
    AudioObjectID device = hal::unknownObject;
    hal::AudioValueTranslation translation{&reference, sizeof reference, &device, sizeof device};
    std::uint32_t size = sizeof translation;
    const auto where = address(hal::property::translateUIDToDevice);
    if (hal::AudioObjectGetPropertyData(hal::systemObject, &where, 0, nullptr, &size, &translation) != 0) {
        return hal::unknownObject;
    }
    return device;
}

// Channel counts of a device's 'slay' in `scope`; nothing when it cannot be read.
inline std::optional<std::vector<std::uint32_t>> streamConfiguration(AudioObjectID device, std::uint32_t scope) {
    const auto where = address(hal::property::streamConfiguration, scope);
    std::uint32_t size = 0;
    if (hal::AudioObjectGetPropertyDataSize(device, &where, 0, nullptr, &size) != 0 || size < 8) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(size);
    if (hal::AudioObjectGetPropertyData(device, &where, 0, nullptr, &size, bytes.data()) != 0) {
        return std::nullopt;
    }
    std::uint32_t count = 0;
    std::memcpy(&count, bytes.data(), sizeof count);
    std::vector<std::uint32_t> channels;
    for (std::uint32_t i = 0; i < count && hal::audioBufferListByteCount(i + 1) <= size; ++i) {
        hal::AudioBuffer buffer{};
        std::memcpy(&buffer, bytes.data() + hal::audioBufferListByteCount(i), sizeof buffer);
        channels.push_back(buffer.mNumberChannels);
    }
    return channels;
}

// Listens on a queue of its own and keeps every notice with whether it ran there.
class NoticeLog {
public:
    struct Notice {
        AudioObjectID object;
        std::vector<AudioObjectPropertyAddress> addresses;
        bool onItsQueue;
    };

    NoticeLog() : queue_(dispatch::Queue::create("test.listener")) {}
    ~NoticeLog() {
        for (const auto& [object, where, block] : registrations_) {
            hal::AudioObjectRemovePropertyListenerBlock(object, &where, queue_, block);
        }
        // A notice already handed to the queue still runs: let it run while this log exists.
        queue_->sync([] {});
    }
    NoticeLog(const NoticeLog&) = delete;
    NoticeLog& operator=(const NoticeLog&) = delete;

    OSStatus listen(AudioObjectID object, AudioObjectPropertyAddress where) {
        auto block = hal::makeListenerBlock([this, object](std::uint32_t count, const AudioObjectPropertyAddress* changed) {
            const std::lock_guard guard{lock_};
            notices_.push_back({object, {changed, changed + count}, queue_->isCurrent()});
        });
        const auto status = hal::AudioObjectAddPropertyListenerBlock(object, &where, queue_, block);
        if (status == 0) {
            registrations_.push_back({object, where, block});
        }
        return status;
    }

    // Everything heard once the server and this queue have run what they were given.
    std::vector<Notice> notices() {
        hal::server::waitUntilIdle();
        queue_->sync([] {});
        const std::lock_guard guard{lock_};
        return notices_;
    }

    // The addresses heard for `object`, all notices together.
    std::vector<AudioObjectPropertyAddress> heard(AudioObjectID object) {
        std::vector<AudioObjectPropertyAddress> all;
        for (const auto& notice : notices()) {
            if (notice.object == object) {
                all.insert(all.end(), notice.addresses.begin(), notice.addresses.end());
            }
        }
        return all;
    }

    // What has arrived so far, without waiting (callable on any thread, this queue included).
    std::size_t countSoFar() {
        const std::lock_guard guard{lock_};
        return notices_.size();
    }

    void clear() {
        notices();
        const std::lock_guard guard{lock_};
        notices_.clear();
    }

    const std::shared_ptr<dispatch::Queue>& queue() const noexcept { return queue_; }

private:
    struct Registration {
        AudioObjectID object;
        AudioObjectPropertyAddress where;
        hal::AudioObjectPropertyListenerBlock block;
    };
    std::shared_ptr<dispatch::Queue> queue_;
    std::vector<Registration> registrations_;
    std::mutex lock_;
    std::vector<Notice> notices_;
};

inline bool contains(const std::vector<AudioObjectPropertyAddress>& list, AudioObjectPropertyAddress wanted) {
    return std::find(list.begin(), list.end(), wanted) != list.end();
}

class HALTest : public ::testing::Test {
protected:
    void TearDown() override {
        hal::test::reset();
        if (dispatch::VirtualTime::isEnabled()) {
            dispatch::VirtualTime::disable();
        }
    }

    // Loads the test driver and answers its device's server id.
    static AudioObjectID loadTestDriver() {
        const auto error = hal::server::loadPlugIn(testBundle());
        EXPECT_FALSE(error.has_value()) << (error ? error->what() : "");
        return deviceForUID(testdriver::deviceUID);
    }

    // The loaded test driver's probe (valid until it is unloaded).
    static testdriver::Probe& probe() {
        const auto executable = testBundle() / "Contents" / "MacOS" / "TestDriver";
        void* handle = dlopen(executable.c_str(), RTLD_NOW | RTLD_NOLOAD);
        EXPECT_NE(handle, nullptr) << "the test driver is not loaded";
        auto* probeFunction = reinterpret_cast<testdriver::Probe* (*)()>(dlsym(handle, "TestDriver_probe"));
        auto* result = probeFunction();
        dlclose(handle);
        return *result;
    }
};

}  // namespace haltest
