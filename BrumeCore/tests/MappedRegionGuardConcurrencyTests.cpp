// Several threads fault on one region at the same moment while others register and release regions: one
// of the faults replaces the pages, the others wait for it by retrying, and no registration is mistaken
// for another.
#include <BrumeCore/MappedRegionGuard.hpp>

#include "TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace brume {
namespace {

// One region cut under readers that hammer it; true when every read after the revocation saw zero.
bool cutUnderReaders(const std::filesystem::path& path) {
    const auto pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    constexpr std::size_t pages = 32;
    const std::size_t byteCount = pages * pageSize;
    const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(descriptor, 0);
    EXPECT_EQ(::ftruncate(descriptor, static_cast<off_t>(byteCount)), 0);
    auto* region = static_cast<std::uint32_t*>(
        ::mmap(nullptr, byteCount, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0));
    EXPECT_NE(region, MAP_FAILED);
    auto registration = MappedRegionGuard::protect(region, byteCount);
    EXPECT_TRUE(registration);
    // Every word the readers look at holds 1 until the file goes.
    const std::size_t wordsPerPage = pageSize / sizeof(std::uint32_t);
    for (std::size_t page = 0; page < pages; ++page) {
        region[page * wordsPerPage] = 1;
    }

    constexpr int readers = 6;
    constexpr int roundsAfterRevocation = 200;
    std::atomic<int> running{0};
    std::atomic<bool> sawStaleWord{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < readers; ++t) {
        threads.emplace_back([&, t] {
            ++running;
            int after = 0;
            for (std::size_t round = 0; after < roundsAfterRevocation; ++round) {
                // Once revoked, the zero pages are in place before the flag says so.
                const bool revoked = registration->revoked();
                const std::size_t page = (round * 7 + static_cast<std::size_t>(t) * 5) % pages;
                const auto word = std::atomic_ref<std::uint32_t>{region[page * wordsPerPage]}.load();
                if (revoked) {
                    sawStaleWord = sawStaleWord || word != 0;
                    ++after;
                }
            }
        });
    }
    while (running.load() < readers) {
        std::this_thread::yield();
    }
    EXPECT_EQ(::ftruncate(descriptor, 0), 0);
    for (auto& thread : threads) {
        thread.join();
    }
    const bool revoked = registration->revoked();
    registration.reset();
    ::munmap(region, byteCount);
    ::close(descriptor);
    return revoked && !sawStaleWord.load();
}

TEST(MappedRegionGuardConcurrency, SimultaneousFaultsBesideRegistrationChurn) {
    const auto pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    test::TemporaryFolder root;

    // Registrations come and go beside the faults, on pages nobody touches.
    std::atomic<bool> churnDone{false};
    std::atomic<bool> churnRevoked{false};
    std::atomic<int> churned{0};
    auto* spare = static_cast<std::uint8_t*>(
        ::mmap(nullptr, 2 * pageSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(spare, MAP_FAILED);
    std::vector<std::thread> churners;
    for (int t = 0; t < 2; ++t) {
        churners.emplace_back([&, t] {
            while (!churnDone.load()) {
                auto churn = MappedRegionGuard::protect(spare + static_cast<std::size_t>(t) * pageSize, pageSize);
                churnRevoked = churnRevoked || !churn || churn->revoked();
                ++churned;
            }
        });
    }

    // Many cuts, so that faults of several threads meet inside one revocation.
    for (int cut = 0; cut < 20; ++cut) {
        EXPECT_TRUE(cutUnderReaders(root.path() / ("region-" + std::to_string(cut)))) << cut;
    }
    churnDone = true;
    for (auto& thread : churners) {
        thread.join();
    }
    EXPECT_FALSE(churnRevoked.load());
    EXPECT_GT(churned.load(), 0);
    EXPECT_EQ(MappedRegionGuard::registeredRegions(), 0u);
    ::munmap(spare, 2 * pageSize);
}

}  // namespace
}  // namespace brume
