// ConfigurationStore: the configuration document kept in one JSON file. Nothing is cached: every operation reads
// the file anew, every write re-checks the whole document and replaces the file atomically (compact JSON, keys in
// ascending order, at most 1048576 bytes).
#pragma once

#include <BrumeCore/AtomicFileStore.hpp>
#include <BrumeCore/ConfigurationStoreProtocol.hpp>

#include <filesystem>

namespace brume {

class ConfigurationStore final : public ConfigurationStoreProtocol {
public:
    // Reads and creates nothing.
    explicit ConfigurationStore(std::filesystem::path url) : fileURL_(url), atomicStore_(std::move(url)) {}

    const std::filesystem::path& fileURL() const noexcept { return fileURL_; }
    const AtomicFileStore& atomicStore() const noexcept { return atomicStore_; }

    // The stored document; the empty document (schema 2) when no file exists. Only a missing file counts as
    // missing: any other failure to inspect or open it throws std::filesystem::filesystem_error, and so does
    // anything at the path that is not a regular file (a FIFO fails at once, it is never opened). Throws
    // ConfigurationValidationError `configurationTooLarge` for 1048577 bytes or more, before parsing, and the
    // decoding errors of the document. Any thread, no lock; blocks on file I/O.
    ConfigurationDocument load() const override;

    // Checks every record again, then writes atomically. Throws the first check's error with nothing written,
    // JsonEncodingError for a non-finite parameter value, `configurationTooLarge` when the encoding exceeds
    // 1048576 bytes, and the atomic store's errors. Any thread, no lock.
    void save(const ConfigurationDocument& document) override;

    // Throws `emptyDeviceUID` for an empty UID without reading the file, else what load throws.
    std::optional<DevicePipelineConfiguration> pipeline(std::string_view uid, AudioDirection direction) const override;

    // Replaces the stored pipeline of the same device UID and direction in place, or appends it; then reads it
    // back. Under configurationStoreLock. Any thread; blocks.
    void upsert(const DevicePipelineConfiguration& pipeline) override;

    // The pipeline rebuilt through the constructors, which check it again: emptyDeviceUID, then per node
    // emptyComponentIdentifier, tooManyParameters, audioUnitStateTooLarge, invalidAudioUnitState, then
    // tooManyNodes and duplicateNodeID.
    static DevicePipelineConfiguration revalidatePipeline(const DevicePipelineConfiguration& pipeline);

private:
    std::filesystem::path fileURL_;
    AtomicFileStore atomicStore_;
};

}  // namespace brume
