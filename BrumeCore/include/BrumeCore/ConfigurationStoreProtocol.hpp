// ConfigurationStoreProtocol: how the engine and the preset operations reach a configuration store. The engine
// only looks pipelines up; the writing operations are for the control application.
#pragma once

#include <BrumeCore/AudioDirection.hpp>
#include <BrumeCore/ConfigurationDocument.hpp>
#include <BrumeCore/DevicePipelineConfiguration.hpp>
#include <BrumeCore/PipelinePreset.hpp>
#include <BrumeCore/UUID.hpp>

#include <mutex>
#include <optional>
#include <string_view>

namespace brume {

// The one lock of the process that serialises read-modify-write operations of all stores (upsert, savePreset,
// deletePreset). Created on first use, never destroyed, not recursive.
std::mutex& configurationStoreLock();

class ConfigurationStoreProtocol {
public:
    virtual ~ConfigurationStoreProtocol() = default;

    virtual ConfigurationDocument load() const = 0;
    virtual void save(const ConfigurationDocument& document) = 0;
    // The stored pipeline of a device UID and direction, or nothing.
    virtual std::optional<DevicePipelineConfiguration> pipeline(std::string_view uid, AudioDirection direction) const = 0;
    virtual void upsert(const DevicePipelineConfiguration& pipeline) = 0;

    // Built on load and save, under configurationStoreLock. Replacing a preset (same id) moves it to the end.
    // Throws what load and save throw, and the pipeline and preset checks' errors (duplicateName,
    // tooManyPresets) with the file unchanged. Any thread; blocks on the lock and on file I/O.
    void savePreset(const PipelinePreset& preset);
    // Removes every preset with this id and saves, also when there was none. Any thread; blocks.
    void deletePreset(const UUID& id);

protected:
    ConfigurationStoreProtocol() = default;
    ConfigurationStoreProtocol(const ConfigurationStoreProtocol&) = default;
    ConfigurationStoreProtocol& operator=(const ConfigurationStoreProtocol&) = default;
};

}  // namespace brume
