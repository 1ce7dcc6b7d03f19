// BrumeDriverState: the opaque state behind every entry point: the object registry, the plug-in's reference
// count, whether Initialize has run (I/O is refused before), and the preallocated I/O scratch of each
// direction.
#pragma once

#include "DriverObjects.hpp"
#include "StreamFolder.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace brume {

class BrumeDriverState {
public:
    // What a release did: the count it left (0 at or below zero) and whether it was the release that took the
    // count from 1 to 0, the only one that may destroy the driver.
    struct Release {
        std::uint32_t count;
        bool reachedZero;
    };

    // Builds the folders, then the registry (2 channels, 4096 frames per block); nothing when either fails.
    // The reference count starts at 1.
    static std::unique_ptr<BrumeDriverState> make() noexcept;
    BrumeDriverState(const BrumeDriverState&) = delete;
    BrumeDriverState& operator=(const BrumeDriverState&) = delete;

    const DriverObjects& objects() const noexcept { return *objects_; }
    DriverDevice& device() const noexcept { return *objects_->device(); }
    // Real-time thread: one per direction, never shared between the two.
    StreamFolder& outputFolder() noexcept { return *outputFolder_; }
    StreamFolder& inputFolder() noexcept { return *inputFolder_; }

    // Any thread; real-time safe.
    bool initialized() const noexcept { return initialized_.load(std::memory_order_acquire); }
    void setInitialized() noexcept { initialized_.store(true, std::memory_order_release); }

    // Atomic, full barrier. The new count.
    std::uint32_t addReference() noexcept;
    Release releaseReference() noexcept;
    std::int32_t referenceCount() const noexcept { return referenceStorage_.load(); }

private:
    BrumeDriverState(std::unique_ptr<StreamFolder> outputFolder, std::unique_ptr<StreamFolder> inputFolder,
                     std::shared_ptr<DriverObjects> objects) noexcept;

    std::shared_ptr<DriverObjects> objects_;
    std::atomic<std::int32_t> referenceStorage_{1};
    std::atomic<bool> initialized_{false};
    std::unique_ptr<StreamFolder> outputFolder_;
    std::unique_ptr<StreamFolder> inputFolder_;
};

}  // namespace brume
