// The file-backed configuration store and the preset operations every store shares.
#include <BrumeCore/ConfigurationStore.hpp>

#include <BrumeCore/ConfigurationLimits.hpp>
#include <BrumeCore/ConfigurationValidationError.hpp>
#include <BrumeCore/TextRules.hpp>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace brume {
namespace {

using Error = ConfigurationValidationError;
// Reads and writes the configuration as one JSON file, and changes it by loading the whole
// document, editing a copy of one list and saving the whole again. The changing operations hold
// one process-wide lock from load to save, so that two of them cannot overwrite each other's
// result. Saving rebuilds and checks everything before the file is written. The same byte limit
// applies on reading and on writing.
constexpr auto maximumBytes = static_cast<std::size_t>(ConfigurationLimits::maximumEncodedConfigurationBytes);

// The error number is a parameter so that callers can copy errno before another call changes it.
[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code{error, std::generic_category()});
}

// UIDs are compared in canonical form, in keeping with the duplicate check of the document, so a
// differently composed spelling still finds its stored pipeline.
bool samePipeline(const DevicePipelineConfiguration& pipeline, std::string_view uid, AudioDirection direction) {
    return pipeline.direction() == direction && text::canonicallyEqual(pipeline.device().uid(), uid);
}

// Owns one file descriptor and closes it on every way out of the reader, exceptions included.
// Copying is deleted because two owners would close the same number twice. A negative value stands
// for a failed open and is not closed.
class Descriptor {
public:
    explicit Descriptor(int value) noexcept : value_(value) {}
    ~Descriptor() {
        if (value_ >= 0) {
            ::close(value_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return value_; }

private:
    int value_;
};

// The file's bytes, at most maximumBytes + 1 of them so that an oversized file is seen without reading it all;
// nothing when there is no file. Read with read(2), not mapped, so a file truncated meanwhile cannot fault.
std::optional<std::string> readConfigurationFile(const std::filesystem::path& path) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) {
        const int error = errno;
        // Only absence counts as "no file". Other failures, such as denied access, are thrown, or
        // a later save could replace a configuration that merely could not be read.
        if (error == ENOENT) {
            return std::nullopt;
        }
        fail("cannot read configuration file attributes", path, error);
    }
    // A FIFO or device would block or never end; only regular files are read.
    if (!S_ISREG(info.st_mode)) {
        fail("configuration file is not a regular file", path, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    }
    if (static_cast<std::uint64_t>(info.st_size) > maximumBytes) {
        throw Error{Error::Case::configurationTooLarge};
    }

    // Non-blocking open, and the type checked again on the descriptor, in case the path was swapped meanwhile.
    const Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (file.get() < 0) {
        const int error = errno;
        // The file may have gone between stat and open; that is treated like a file that was never
        // there.
        if (error == ENOENT) {
            return std::nullopt;
        }
        fail("cannot open configuration file", path, error);
    }
    // Overwrites info with the attributes of the file actually opened, so the size used below
    // belongs to that file and not to the path checked earlier.
    if (::fstat(file.get(), &info) != 0) {
        fail("cannot read configuration file attributes", path, errno);
    }
    if (!S_ISREG(info.st_mode)) {
        fail("configuration file is not a regular file", path, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    }

    std::string data;
    // The extra byte lets the end be seen without growing the buffer: a 1000-byte file gets 1001
    // bytes, the first full read leaves one free, and the next read returns 0. An empty file gets
    // a one-byte buffer.
    data.resize(std::min(static_cast<std::size_t>(info.st_size), maximumBytes) + 1);
    std::size_t filled = 0;
    for (;;) {
        if (filled == data.size()) {
            if (data.size() > maximumBytes) {
                break;  // one byte past the bound is enough to refuse it
            }
            // Reached when the file grew after fstat. Doubling is capped at one byte past the
            // limit, which the test above needs in order to stop.
            data.resize(std::min(data.size() * 2, maximumBytes + 1));
        }
        const auto got = ::read(file.get(), data.data() + filled, data.size() - filled);
        if (got < 0) {
            // A signal interrupted the read before any data came, so the same read is tried again.
            if (errno == EINTR) {
                continue;
            }
            fail("cannot read configuration file", path, errno);
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    // Cuts off the unused tail, which would otherwise reach the JSON parser as NUL bytes.
    data.resize(filled);
    return data;
}

}  // namespace

// The mutex is not recursive, and the operations below call load and save while holding it. An
// implementation of either that took this lock would deadlock.
std::mutex& configurationStoreLock() {
    // Never destroyed, so a store used while the process exits still finds it.
    static auto* const lock = new std::mutex;
    return *lock;
}

// A missing file yields an empty document of the current schema and creates nothing on disk. A
// file that is present but malformed throws.
ConfigurationDocument ConfigurationStore::load() const {
    const auto data = readConfigurationFile(fileURL_);
    if (!data) {
        return ConfigurationDocument{ConfigurationDocument::currentSchema, {}, {}};
    }
    if (data->size() > maximumBytes) {
        throw Error{Error::Case::configurationTooLarge};  // grew after its size was checked
    }
    return decodeJson<ConfigurationDocument>(*data);
}

// Rebuilds the pipeline part by part through the public constructors instead of copying it, so
// that their checks, such as the node limit and unique node IDs, run again on what is about to be
// saved.
DevicePipelineConfiguration ConfigurationStore::revalidatePipeline(const DevicePipelineConfiguration& pipeline) {
    const auto& device = pipeline.device();
    AudioDeviceIdentity rebuiltDevice{device.uid(), device.name(), device.manufacturer()};
    std::vector<AUNodeConfiguration> nodes;
    nodes.reserve(pipeline.nodes().size());
    for (const auto& node : pipeline.nodes()) {
        const auto& component = node.component();
        AUComponentDescriptor rebuiltComponent{component.type(), component.subtype(), component.manufacturer(),
                                               component.version(), component.displayName()};
        nodes.emplace_back(node.id(), std::move(rebuiltComponent), node.bypassed(), node.parameters(),
                           node.audioUnitState());
    }
    return DevicePipelineConfiguration{pipeline.direction(), std::move(rebuiltDevice), pipeline.bypassed(),
                                       std::move(nodes)};
}

// Everything that can refuse the document comes before the write: rebuilding, the document's own
// checks, encoding and the size limit. A throw from any of them leaves the existing file as it
// was.
void ConfigurationStore::save(const ConfigurationDocument& document) {
    std::vector<DevicePipelineConfiguration> pipelines;
    pipelines.reserve(document.pipelines().size());
    for (const auto& pipeline : document.pipelines()) {
        pipelines.push_back(revalidatePipeline(pipeline));
    }
    std::vector<PipelinePreset> presets;
    presets.reserve(document.presets().size());
    for (const auto& preset : document.presets()) {
        auto configuration = revalidatePipeline(preset.configuration());
        presets.emplace_back(preset.id(), preset.name(), std::move(configuration));
    }
    const ConfigurationDocument checked{document.schema(), std::move(pipelines), std::move(presets)};

    // With sorted keys the layout of the file does not depend on the order in which the encode
    // methods write their members.
    const std::string encoded = encodeJson(checked, JsonKeyOrder::sorted);
    // The same bound as in load, so a file accepted here is not refused for its size when read
    // back.
    if (encoded.size() > maximumBytes) {
        throw Error{Error::Case::configurationTooLarge};
    }
    atomicStore_.write({reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size()});
}

std::optional<DevicePipelineConfiguration> ConfigurationStore::pipeline(std::string_view uid,
                                                                        AudioDirection direction) const {
    // An empty UID is a caller's mistake and throws, unlike an unknown one, which gives nullopt.
    if (uid.empty()) {
        throw Error{Error::Case::emptyDeviceUID};
    }
    const auto document = load();
    for (const auto& stored : document.pipelines()) {
        if (samePipeline(stored, uid, direction)) {
            return stored;
        }
    }
    return std::nullopt;
}

// A stored pipeline for the same device and direction is replaced at its place in the list; a new
// one goes to the end.
void ConfigurationStore::upsert(const DevicePipelineConfiguration& pipeline) {
    const std::lock_guard guard{configurationStoreLock()};
    auto document = load();
    auto pipelines = document.pipelines();
    const auto existing = std::find_if(pipelines.begin(), pipelines.end(), [&](const auto& stored) {
        return samePipeline(stored, pipeline.device().uid(), pipeline.direction());
    });
    if (existing != pipelines.end()) {
        *existing = pipeline;
    } else {
        pipelines.push_back(pipeline);
    }
    document.setPipelines(std::move(pipelines));
    save(document);
    // Read back what was written, so that a file that cannot be read again is reported now.
    this->pipeline(pipeline.device().uid(), pipeline.direction());
}

void ConfigurationStoreProtocol::savePreset(const PipelinePreset& preset) {
    const std::lock_guard guard{configurationStoreLock()};
    auto document = load();
    auto presets = document.presets();
    // The old version is removed before validation, so a preset saved again under its own name
    // does not clash with itself. The saved preset moves to the end of the list.
    std::erase_if(presets, [&](const PipelinePreset& stored) { return stored.id() == preset.id(); });
    presets.push_back(preset);
    ConfigurationDocument::validatePipelines(document.schema(), document.pipelines());
    ConfigurationDocument::validatePresets(presets);
    document.setPresets(std::move(presets));
    save(document);
}

// An unknown ID erases nothing and is not an error; the document is still saved again.
void ConfigurationStoreProtocol::deletePreset(const UUID& id) {
    const std::lock_guard guard{configurationStoreLock()};
    auto document = load();
    auto presets = document.presets();
    std::erase_if(presets, [&](const PipelinePreset& stored) { return stored.id() == id; });
    document.setPresets(std::move(presets));
    save(document);
}

}  // namespace brume
