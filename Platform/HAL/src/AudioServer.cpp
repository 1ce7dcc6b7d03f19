// Loading and unloading plug-ins on the server's queue, and the load error's texts.
#include <HAL/AudioServer.hpp>

#include "PlugIn.hpp"
#include "Server.hpp"

#include <algorithm>
#include <system_error>

namespace platform::hal {

namespace {

// Loads driver bundles into the shared server and takes them out again, reporting failures as
// values that carry a readable text. A folder load gathers its bundles first and then sends each
// through the single load. Loading and withdrawing run synchronously on the server's queue, so a
// caller sees the finished result on return.
const char* caseName(PlugInLoadError::Case errorCase) noexcept {
    switch (errorCase) {
    case PlugInLoadError::Case::missingDescription:
        return "missingDescription";
    case PlugInLoadError::Case::malformedDescription:
        return "malformedDescription";
    case PlugInLoadError::Case::noFactoryForType:
        return "noFactoryForType";
    case PlugInLoadError::Case::missingExecutable:
        return "missingExecutable";
    case PlugInLoadError::Case::missingFactoryFunction:
        return "missingFactoryFunction";
    case PlugInLoadError::Case::factoryFailed:
        return "factoryFailed";
    case PlugInLoadError::Case::noDriverInterface:
        return "noDriverInterface";
    case PlugInLoadError::Case::initializeFailed:
        return "initializeFailed";
    }
    // The switch has no default and covers the listed cases; this line answers for a value outside
    // them.
    return "unknown";
}

}  // namespace

// Builds the text once, adding the status only when it is not noError:
// "noFactoryForType(CFPlugInTypes)" without one, "initializeFailed(name, status -50)" with one.
// The body reads detail_ because the parameter has been moved from.
PlugInLoadError::PlugInLoadError(Case errorCase, std::string detail, OSStatus status)
    : case_(errorCase), detail_(std::move(detail)), status_(status) {
    text_ = std::string{caseName(case_)} + "(" + detail_;
    if (status_ != status::noError) {
        text_ += ", status " + std::to_string(status_);
    }
    text_ += ")";
}

namespace server {

std::optional<PlugInLoadError> loadPlugIn(const std::filesystem::path& bundle) {
    auto& server = detail::Server::shared();
    return server.queue()->sync([&]() -> std::optional<PlugInLoadError> {
        auto loaded = detail::PlugIn::load(bundle);
        // On a load error the server is left as it was: nothing has been added or published yet.
        if (auto* error = std::get_if<PlugInLoadError>(&loaded)) {
            return std::move(*error);
        }
        auto plugIn = std::get<std::shared_ptr<detail::PlugIn>>(std::move(loaded));
        // Added first, published second, both within one turn of the queue.
        server.addPlugIn(plugIn);
        plugIn->publish();
        return std::nullopt;
    });
}

// A folder that cannot be opened yields an empty list instead of an exception. One bundle's
// failure does not stop the others, and each bundle gets a report, with no error in it on success.
std::vector<PlugInLoadReport> loadPlugIns(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> bundles;
    std::error_code error;
    for (std::filesystem::directory_iterator entry{folder, error}, end; !error && entry != end; entry.increment(error)) {
        // The extension must follow a name: "Foo.driver" counts, while a folder called just
        // ".driver" has no extension and is passed over.
        if (entry->path().extension() == ".driver" && entry->is_directory(error)) {
            bundles.push_back(entry->path());
        }
    }
    // Directory iteration has no defined order, so sorting by path makes the load order
    // repeatable.
    std::sort(bundles.begin(), bundles.end());
    std::vector<PlugInLoadReport> reports;
    for (const auto& bundle : bundles) {
        reports.emplace_back(bundle, loadPlugIn(bundle));
    }
    return reports;
}

void unloadPlugIns() {
    auto& server = detail::Server::shared();
    // The drivers are released when the last of these goes, here or with the last client still holding one.
    auto plugIns = server.queue()->sync([&] {
        // The list is returned out of the block, so these references are dropped on the calling
        // thread, after every plug-in has been withdrawn on the queue.
        auto taken = server.takePlugIns();
        for (const auto& plugIn : taken) {
            plugIn->withdraw();
        }
        return taken;
    });
}

// Waits for an empty block to have its turn, by which time work queued earlier has run.
void waitUntilIdle() {
    detail::Server::shared().queue()->sync([] {});
}

}  // namespace server

}  // namespace platform::hal
