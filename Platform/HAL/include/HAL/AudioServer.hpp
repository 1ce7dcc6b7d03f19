// The simulated audio server's plug-in host: it loads driver bundles from a plug-ins folder the way the
// platform's audio server does (the bundle description names a factory for the plug-in type; the factory
// gives a driver reference, asked for the driver interface and initialised with the server's host
// interface), publishes the plug-in's devices, and carries out the configuration changes a driver asks for
// on the server's own queue with the device's I/O paused.
//
// Bundle layout: <Name>.driver/Contents/Info.plist (an XML property list with CFBundleExecutable,
// CFPlugInFactories = {factory UUID: function name} and CFPlugInTypes = {plug-in type UUID: [factory UUID]})
// and <Name>.driver/Contents/MacOS/<CFBundleExecutable>, a shared object exporting the factory.
#pragma once

#include <HAL/Types.hpp>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::hal {

// Why a bundle did not load. `detail` is the offending key, symbol or path; `status` the driver's answer.
class PlugInLoadError : public std::exception {
public:
    enum class Case {
        missingDescription,     // no readable Contents/Info.plist
        malformedDescription,   // not a property list, or a key missing or of the wrong kind
        noFactoryForType,       // no factory listed for the plug-in type
        missingExecutable,      // the executable cannot be opened
        missingFactoryFunction, // the executable does not export the named factory
        factoryFailed,          // the factory returned no driver
        noDriverInterface,      // QueryInterface refused the driver interface
        initializeFailed,       // Initialize answered a non-zero status
    };

    PlugInLoadError(Case errorCase, std::string detail, OSStatus status = status::noError);

    Case errorCase() const noexcept { return case_; }
    const std::string& detail() const noexcept { return detail_; }
    OSStatus status() const noexcept { return status_; }
    // Case name with its payload.
    const char* what() const noexcept override { return text_.c_str(); }

    friend bool operator==(const PlugInLoadError& a, const PlugInLoadError& b) noexcept {
        return a.case_ == b.case_ && a.detail_ == b.detail_ && a.status_ == b.status_;
    }

private:
    Case case_;
    std::string detail_;
    OSStatus status_;
    std::string text_;
};

// The outcome for one bundle.
class PlugInLoadReport {
public:
    PlugInLoadReport(std::filesystem::path bundle, std::optional<PlugInLoadError> error)
        : bundle_(std::move(bundle)), error_(std::move(error)) {}
    const std::filesystem::path& bundle() const noexcept { return bundle_; }
    const std::optional<PlugInLoadError>& error() const noexcept { return error_; }
    bool loaded() const noexcept { return !error_; }
    friend bool operator==(const PlugInLoadReport&, const PlugInLoadReport&) = default;

private:
    std::filesystem::path bundle_;
    std::optional<PlugInLoadError> error_;
};

namespace server {

// Loads every "*.driver" bundle in `folder`, in name order. Any thread but the server's own queue.
std::vector<PlugInLoadReport> loadPlugIns(const std::filesystem::path& folder);
// Loads one bundle; nullopt on success.
std::optional<PlugInLoadError> loadPlugIn(const std::filesystem::path& bundle);
// Stops the plug-ins' I/O, withdraws their devices and releases the drivers.
void unloadPlugIns();
// Returns once everything already handed to the server's queue (configuration changes, driver notices)
// has run. Any thread but the server's own queue.
void waitUntilIdle();

}  // namespace server

}  // namespace platform::hal
