// A region file that shrinks under its mapping: the process lives on, the region turns into zero pages that
// read as an empty ring and keep writes away from the file, neighbours are untouched, and faults that are
// not ours still end the process the way they would have without the guard.
#include <BrumeCore/BoundedAudioRing.hpp>
#include <BrumeCore/MappedRegionGuard.hpp>

#include "TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace brume {
namespace {

const SharedAudioLayout layout = *SharedAudioLayout::make(2, 4096);

// A formatted two-channel region file, mapped shared as the driver maps one, with a ring over it.
class MappedRegionFile {
public:
    MappedRegionFile(const std::filesystem::path& path, bool protect) : path_{path} {
        byteCount_ = static_cast<std::size_t>(layout.mappedRegionByteCount());
        descriptor_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (descriptor_ < 0 || ::ftruncate(descriptor_, static_cast<off_t>(byteCount_)) != 0) {
            throw std::runtime_error{"cannot create " + path.string()};
        }
        address_ = ::mmap(nullptr, byteCount_, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor_, 0);
        if (address_ == MAP_FAILED) {
            throw std::runtime_error{"cannot map " + path.string()};
        }
        if (protect) {
            registration_.emplace(*MappedRegionGuard::protect(address_, byteCount_));
        }
        ring_ = BoundedAudioRing::initializeMappedRegion(address_, static_cast<std::int64_t>(byteCount_), layout,
                                                         AudioDirection::output);
    }
    ~MappedRegionFile() {
        ring_.reset();
        registration_.reset();
        ::munmap(address_, byteCount_);
        ::close(descriptor_);
    }
    MappedRegionFile(const MappedRegionFile&) = delete;
    MappedRegionFile& operator=(const MappedRegionFile&) = delete;

    BoundedAudioRing& ring() const { return *ring_; }
    bool revoked() const { return registration_ && registration_->revoked(); }
    // Another descriptor of the same file, as a stranger would use it.
    void truncate(off_t size) const {
        const int stranger = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(stranger, 0);
        ASSERT_EQ(::ftruncate(stranger, size), 0);
        ::close(stranger);
    }
    std::vector<std::uint8_t> fileContent() const {
        std::vector<std::uint8_t> content(byteCount_);
        const auto got = ::pread(descriptor_, content.data(), content.size(), 0);
        content.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return content;
    }

private:
    std::filesystem::path path_;
    std::size_t byteCount_ = 0;
    int descriptor_ = -1;
    void* address_ = nullptr;
    std::optional<MappedRegionGuard::Registration> registration_;
    std::shared_ptr<BoundedAudioRing> ring_;
};

std::vector<float> frames(std::uint32_t count, float value) { return std::vector<float>(std::size_t{2} * count, value); }

TEST(MappedRegionGuard, ATruncatedRegionReadsSilenceAndWritesNothingToTheFile) {
    const auto pageSize = ::sysconf(_SC_PAGESIZE);
    struct Case {
        const char* name;
        off_t size;  // what the stranger leaves of the file
    };
    const Case cases[] = {{"emptied", 0}, {"header page kept", static_cast<off_t>(pageSize)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryFolder root;
        const MappedRegionFile region{root.path() / "region", true};
        const MappedRegionFile neighbour{root.path() / "neighbour", true};
        ASSERT_EQ(region.ring().write(frames(10, 0.5F).data(), 10), 10u);
        region.truncate(c.size);

        // The first access after the cut faults and finds zero pages (a read that began on a page the file
        // still had may return some of what was pending); from then on the ring is empty.
        auto block = frames(100, 1.0F);
        EXPECT_LE(region.ring().read(block.data(), 100), 10u);
        EXPECT_TRUE(region.revoked());
        EXPECT_EQ(region.ring().read(block.data(), 100), 0u);

        // Writes go to private memory: the file never sees them.
        const auto before = region.fileContent();
        EXPECT_LE(region.ring().write(frames(4096, 0.25F).data(), 4096), 4096u);
        region.ring().read(block.data(), 100);
        EXPECT_EQ(region.fileContent(), before);

        // The neighbour still is its file.
        EXPECT_FALSE(neighbour.revoked());
        ASSERT_EQ(neighbour.ring().write(frames(3, 0.5F).data(), 3), 3u);
        EXPECT_EQ(neighbour.ring().availableFrames(), 3u);
    }
    EXPECT_EQ(MappedRegionGuard::registeredRegions(), 0u);
}

TEST(MappedRegionGuard, RegistrationsAreCheckedCountedAndReleasedOnce) {
    const auto pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Registration only records ranges; these pages are never touched.
    const std::size_t pages = MappedRegionGuard::capacity + 1;
    auto* base = static_cast<std::uint8_t*>(
        ::mmap(nullptr, pages * pageSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);

    EXPECT_FALSE(MappedRegionGuard::protect(nullptr, pageSize));
    EXPECT_FALSE(MappedRegionGuard::protect(base, 0));
    EXPECT_FALSE(MappedRegionGuard::protect(base + 8, pageSize));

    std::vector<MappedRegionGuard::Registration> held;
    for (std::size_t page = 0; page < MappedRegionGuard::capacity; ++page) {
        auto registration = MappedRegionGuard::protect(base + page * pageSize, 100);
        ASSERT_TRUE(registration) << page;
        EXPECT_FALSE(registration->revoked());
        held.push_back(std::move(*registration));
    }
    EXPECT_EQ(MappedRegionGuard::registeredRegions(), MappedRegionGuard::capacity);
    const auto last = base + MappedRegionGuard::capacity * pageSize;
    EXPECT_FALSE(MappedRegionGuard::protect(last, pageSize)) << "the table is full";

    // A moved registration still owns its slot; releasing twice frees it once.
    auto moved = std::move(held.back());
    held.pop_back();
    EXPECT_EQ(moved.address(), base + (MappedRegionGuard::capacity - 1) * pageSize);
    EXPECT_EQ(moved.byteCount(), 100u);
    moved.release();
    moved.release();
    EXPECT_EQ(MappedRegionGuard::registeredRegions(), MappedRegionGuard::capacity - 1);
    auto reused = MappedRegionGuard::protect(last, pageSize);
    ASSERT_TRUE(reused);
    EXPECT_FALSE(moved.revoked());

    held.clear();
    reused.reset();
    EXPECT_EQ(MappedRegionGuard::registeredRegions(), 0u);
    ::munmap(base, pages * pageSize);
}

// What reaches the handler that was installed before the guard: faults outside every registered region
// and SIGBUS sent by a process, while a fault inside a registered region never does. Each case runs in a
// fresh process, so the guard's handler is installed after the test's own.
void exitOnBusError(int) { _exit(3); }

enum class Trigger { foreignFault, sentSignal };

[[noreturn]] void runChainingCase(Trigger trigger, bool withPreviousHandler) {
    if (withPreviousHandler) {
        std::signal(SIGBUS, &exitOnBusError);
    }
    test::TemporaryFolder root;
    const MappedRegionFile guarded{root.path() / "guarded", true};
    const MappedRegionFile foreign{root.path() / "foreign", false};
    guarded.truncate(0);
    foreign.truncate(0);
    // The mappings outlive the files; nothing is left behind when the case ends the process.
    std::filesystem::remove_all(root.path());
    float sample = 1.0F;
    // Ours: survived.
    if (guarded.ring().read(&sample, 1) != 0 || !guarded.revoked()) {
        _exit(1);
    }
    if (trigger == Trigger::foreignFault) {
        foreign.ring().read(&sample, 1);
    } else {
        ::kill(::getpid(), SIGBUS);
    }
    _exit(0);
}

TEST(MappedRegionGuardDeathTest, OtherSigbusGoesWhereItWouldHaveGone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        Trigger trigger;
        bool withPreviousHandler;
    };
    const Case cases[] = {
        {"foreign fault, default action", Trigger::foreignFault, false},
        {"sent signal, default action", Trigger::sentSignal, false},
        {"foreign fault, previous handler", Trigger::foreignFault, true},
        {"sent signal, previous handler", Trigger::sentSignal, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.withPreviousHandler) {
            EXPECT_EXIT(runChainingCase(c.trigger, true), testing::ExitedWithCode(3), "");
        } else {
            EXPECT_EXIT(runChainingCase(c.trigger, false), testing::KilledBySignal(SIGBUS), "");
        }
    }
}

}  // namespace
}  // namespace brume
