// Creation and the reference count of the driver state.
#include "BrumeDriverState.hpp"

#include <new>

namespace brume {

// Builds the state out of two folders and an object registry, handing it to the caller only once
// all three exist, and counts its references atomically. Nothing here destroys the state when the
// count runs out: a release only reports that it was the one to reach zero, and the caller acts on
// that.
std::unique_ptr<BrumeDriverState> BrumeDriverState::make() noexcept {
    try {
        auto output = std::make_unique<StreamFolder>();
        auto input = std::make_unique<StreamFolder>();
        auto objects = DriverObjects::make(2, 4096);
        if (!objects) {
            return nullptr;
        }
        return std::unique_ptr<BrumeDriverState>{
            new BrumeDriverState{std::move(output), std::move(input), std::move(objects)}};
    } catch (const std::exception&) {
        return nullptr;
    }
}

BrumeDriverState::BrumeDriverState(std::unique_ptr<StreamFolder> outputFolder, std::unique_ptr<StreamFolder> inputFolder,
                                   std::shared_ptr<DriverObjects> objects) noexcept
    : objects_{std::move(objects)}, outputFolder_{std::move(outputFolder)}, inputFolder_{std::move(inputFolder)} {}

std::uint32_t BrumeDriverState::addReference() noexcept {
    const auto count = referenceStorage_.fetch_add(1, std::memory_order_seq_cst) + 1;
    return count > 0 ? static_cast<std::uint32_t>(count) : 0;
}

BrumeDriverState::Release BrumeDriverState::releaseReference() noexcept {
    const auto previous = referenceStorage_.fetch_sub(1, std::memory_order_seq_cst);
    const auto count = previous - 1;
    // fetch_sub gives the value before the subtraction. Starting from 2, two releases return {1,
    // false} and {0, true}.
    return Release{count > 0 ? static_cast<std::uint32_t>(count) : 0, previous == 1};
}

}  // namespace brume
