// The engine's side of the shared transport without a driver: region files (how they are created, every
// refusal and failure with what is left behind), mapping identifiers, attaching with a recording control,
// the ring calls with their block cap and the caller's plane stride, the output reader's waiting rule cycle
// by cycle, the output-control read and publish, and the start-up owner's order.
#include <Routing/MappingIdentifier.hpp>
#include <Routing/OutputTransportReader.hpp>
#include <Routing/ProcessSharedAudioRegion.hpp>
#include <Routing/SharedAudioTransport.hpp>
#include <Routing/SharedAudioTransportError.hpp>
#include <Routing/SharedAudioTransportOwner.hpp>

#include <BrumeCore/BoundedAudioRing.hpp>
#include <BrumeCore/SharedAudioHeader.hpp>
#include <BrumeCore/SharedMappedTransportPair.hpp>

#include <BrumeTest/RealtimeGuard.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using brume::AudioDirection;
using brume::BoundedAudioRing;
using brume::DriverMappedTransportControl;
using brume::MappedAudioRegion;
using brume::MappedRegionGuard;
using brume::OutputTransportReader;
using brume::ProcessSharedAudioRegion;
using brume::SharedAudioHeader;
using brume::SharedAudioHeaderStorage;
using brume::SharedAudioLayout;
using brume::SharedAudioTransport;
using brume::SharedAudioTransportError;
using brume::SharedAudioTransportOwner;
using brume::SharedMappedTransportPair;
using brume::SharedOutputControlState;
namespace fs = std::filesystem;

// Most tests here share this layout of 16 channels and blocks of up to 4096 frames. The result of
// make is dereferenced unchecked, so the numbers must stay a combination that make accepts.
const SharedAudioLayout ringLayout = *SharedAudioLayout::make(16, 4096);

// Like ringLayout this dereferences make's result directly, so a caller may pass only values that
// make accepts, such as the 3 channels and 4-frame blocks of the plane stride test.
SharedAudioLayout layoutOf(std::uint32_t channels, std::uint32_t framesPerBlock = 4096) {
    return *SharedAudioLayout::make(channels, framesPerBlock);
}

// A control that records every pair it is handed and answers as told.
class RecordingControl final : public DriverMappedTransportControl {
public:
    // The pair is recorded before the answer is given, so refused pairs count too. Tests rely on
    // that to tell "the driver said no" from "the driver was never asked".
    bool attachPair(const MappedAudioRegion& input, const MappedAudioRegion& output) override {
        pairs.emplace_back(input, output);
        return answer;
    }
    std::vector<std::pair<MappedAudioRegion, MappedAudioRegion>> pairs;
    bool answer = true;
};

// Listing the folder itself holds a descriptor open, and that one is counted as well. It is the
// same extra one on each call, so the result is good for comparing two calls but not as an exact
// number.
std::size_t openDescriptors() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator{"/proc/self/fd"}, fs::directory_iterator{}));
}

// The header is taken from the first byte of the mapping, so a test sees what is stored in the
// file itself and not a copy kept by the region object.
SharedAudioHeader headerOf(const ProcessSharedAudioRegion& region) {
    return SharedAudioHeader::view(static_cast<SharedAudioHeaderStorage*>(region.storage()));
}

// A scratch folder of the test run for link targets.
fs::path scratch() {
    // An unset variable and an empty one are treated alike, and both fall back to /tmp.
    const char* root = std::getenv("BRUME_TEST_TMPDIR");
    fs::path folder = fs::path(root != nullptr && *root != '\0' ? root : "/tmp") / "routing-transport";
    fs::create_directories(folder);
    return folder;
}

// --- Region files ------------------------------------------------------------------------------------

TEST(MappingIdentifier, FirstEightBytesLittleEndianWithBitSixtyThreeClearedAndZeroBecomingOne) {
    // Byte 0 becomes the lowest byte, so 01 02 .. 08 reads as 0x0807060504030201. The 0xFF bytes
    // after the eighth must have no effect. Eight 0xFF bytes lose only bit 63 and give
    // 0x7FFFFFFFFFFFFFFF.
    const struct {
        brume::UUID::Bytes bytes;
        std::uint64_t identifier;
    } cases[] = {
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFF, 0xFF}, 0x0807060504030201ULL},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x7FFFFFFFFFFFFFFFULL},
        {{0, 0, 0, 0, 0, 0, 0, 0x80, 0x12}, 1},  // only the top bit: cleared to 0, then 1
        {{}, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(brume::mappingIdentifier(c.bytes), c.identifier);
    }
    // Made identifiers are random, so several are drawn and held to the validity rule only.
    // Nothing is said here about two of them being different.
    for (int i = 0; i < 64; ++i) {
        EXPECT_TRUE(SharedMappedTransportPair::isValidMappingIdentifier(brume::makeMappingIdentifier()));
    }
}

TEST(ProcessSharedAudioRegion, CreatesAnExclusiveFullyAccessibleFormattedFile) {
    // Under this mask a plain open with mode 0666 would give 0600, so the later check for 0666
    // passes only if the mode is set again after creation. The mask belongs to the whole process
    // and is put back before the first ASSERT, which could otherwise return early and leave it
    // changed for other tests.
    const auto previousMask = ::umask(077);
    std::vector<int> flags;
    std::vector<mode_t> modes;
    ProcessSharedAudioRegion::Calls calls;
    // The hook notes the arguments and then calls the real open, so the files checked below really
    // exist on disk.
    calls.open = [&](const char* path, int flag, mode_t mode) {
        flags.push_back(flag);
        modes.push_back(mode);
        return ::open(path, flag, mode);
    };
    // The count of guarded mappings covers the whole process, so tests compare it with a starting
    // value and never expect a fixed number.
    const auto registered = MappedRegionGuard::registeredRegions();
    auto first = ProcessSharedAudioRegion::make(ringLayout, AudioDirection::input, calls);
    auto second = ProcessSharedAudioRegion::make(ringLayout, AudioDirection::output, calls);
    ::umask(previousMask);
    ASSERT_TRUE(first && second);

    ASSERT_EQ(flags.size(), 2u);
    // With O_CREAT and O_EXCL the open fails when anything is already at the path, so a region can
    // never take over an existing file. O_NOFOLLOW refuses a link as the last part of the path.
    EXPECT_EQ(flags[0], O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW);
    EXPECT_EQ(modes[0], 0666u);
    EXPECT_NE(first->region().mappingIdentifier(), second->region().mappingIdentifier());
    for (const auto* region : {first.get(), second.get()}) {
        EXPECT_EQ(region->name(), SharedMappedTransportPair::mappingName(region->region().mappingIdentifier()));
        EXPECT_TRUE(region->name().starts_with("/tmp/brume-"));
        // The prefix "/tmp/brume-" is 11 characters long, so the search starts right after it.
        // Finding nothing means the rest of the name is made of lowercase hex digits only.
        EXPECT_EQ(region->name().find_first_not_of("0123456789abcdef", 11), std::string::npos) << region->name();
        struct stat status {};
        ASSERT_EQ(::stat(region->name().c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0666u) << "the creation mask takes nothing away";
        EXPECT_EQ(status.st_uid, ::geteuid());
        EXPECT_EQ(status.st_size, 1'048'640);
        EXPECT_EQ(region->region().byteCount(), 1'048'640);
        EXPECT_EQ(region->storage(), region->region().address());
        EXPECT_FALSE(region->revoked());
    }
    EXPECT_TRUE(headerOf(*first).validate(ringLayout, AudioDirection::input));
    EXPECT_TRUE(headerOf(*second).validate(ringLayout, AudioDirection::output));
    EXPECT_EQ(MappedRegionGuard::registeredRegions(), registered + 2) << "both mappings are guarded";

    // The name is copied first because reset destroys the region that holds it. Destroying one
    // region must remove its file and its guard entry while the second region keeps its own, hence
    // registered + 1 at the end.
    const std::string path = first->name();
    first.reset();
    // symlink_status looks at the path itself, so even a link pointing nowhere would count as
    // something left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_EQ(MappedRegionGuard::registeredRegions(), registered + 1);
}

// What is at the path beforehand, or which step fails; afterwards nothing of ours is left, and whatever
// was there is as it was.
TEST(ProcessSharedAudioRegion, EveryRefusalLeavesNoFileOfOursAndTouchesNothingElse) {
    enum class Before { nothing, file, link, directory };
    // The generic parameters let one helper stand in for open, fchmod, fstat and ftruncate, which
    // all report failure as -1 with errno set.
    const auto failWith = [](int error) {
        return [error](auto&&...) {
            errno = error;
            return -1;
        };
    };
    const struct Case {
        const char* name;
        Before before;
        // Left empty where the thing already at the path is the obstacle; those cases run with the
        // real system calls.
        std::function<void(ProcessSharedAudioRegion::Calls&)> inject;
    } cases[] = {
        {"a file already there", Before::file, {}},
        {"a link at the path", Before::link, {}},
        {"a directory at the path", Before::directory, {}},
        {"open refused", Before::nothing, [&](auto& calls) { calls.open = failWith(EACCES); }},
        {"fchmod refused", Before::nothing, [&](auto& calls) { calls.fchmod = failWith(EPERM); }},
        {"fstat refused", Before::nothing, [&](auto& calls) { calls.fstat = failWith(EIO); }},
        {"not a regular file", Before::nothing,
         [](auto& calls) {
             // The real fstat runs first and one field is changed afterwards. Everything else
             // stays true, so the refusal can come only from the check that the case is named
             // after. The next two cases work the same way.
             calls.fstat = [](int descriptor, struct stat* status) {
                 const int result = ::fstat(descriptor, status);
                 // Only the file type bits are swapped for those of a pipe. The permission bits
                 // are kept, so the permission check cannot be what refuses.
                 status->st_mode = (status->st_mode & ~S_IFMT) | S_IFIFO;
                 return result;
             };
         }},
        {"owned by another user", Before::nothing,
         [](auto& calls) {
             calls.fstat = [](int descriptor, struct stat* status) {
                 const int result = ::fstat(descriptor, status);
                 // A user number one above our own is enough to differ, so the case needs no
                 // second account on the machine.
                 status->st_uid = ::geteuid() + 1;
                 return result;
             };
         }},
        {"a write bit missing", Before::nothing,
         [](auto& calls) {
             calls.fstat = [](int descriptor, struct stat* status) {
                 const int result = ::fstat(descriptor, status);
                 // Taking the write bit for others away turns 0666 into 0664, the smallest change
                 // that must still be refused.
                 status->st_mode &= ~mode_t{S_IWOTH};
                 return result;
             };
         }},
        {"ftruncate refused", Before::nothing, [&](auto& calls) { calls.ftruncate = failWith(ENOSPC); }},
        {"mmap refused", Before::nothing,
         [](auto& calls) {
             // mmap reports failure with the pointer MAP_FAILED instead of the integer -1, so
             // failWith does not fit here.
             calls.mmap = [](auto&&...) {
                 errno = ENOMEM;
                 return MAP_FAILED;
             };
         }},
    };
    const auto target = scratch() / "link-target";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The identifier is picked before the region is made because the path follows from it.
        // That lets the test put an obstacle exactly where the region will try to create its file.
        const std::uint64_t identifier = brume::makeMappingIdentifier();
        const std::string path = SharedMappedTransportPair::mappingName(identifier);
        // The target must be missing before each case, so that the link points nowhere. If
        // creation went through the link, the target would appear and the check after the call
        // would catch it.
        fs::remove(target);
        switch (c.before) {
        case Before::nothing:
            break;
        case Before::file: {
            // The stream is a temporary and closes at the end of the statement, so all 9 bytes are
            // on disk before the region is attempted.
            std::ofstream{path} << "someone's";
            // 0600 differs from the 0666 that a region gives its own file, so a mode change that
            // reached this file would show.
            fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
            break;
        }
        case Before::link:
            fs::create_symlink(target, path);
            break;
        case Before::directory:
            fs::create_directory(path);
            break;
        }
        ProcessSharedAudioRegion::Calls calls;
        // Each request gets the same identifier, which ties the region to the path prepared above.
        calls.makeIdentifier = [identifier] { return identifier; };
        if (c.inject) {
            c.inject(calls);
        }
        // Both counts are taken after the obstacle is in place and just before the call, so a
        // difference afterwards comes from the failed attempt alone.
        const auto descriptors = openDescriptors();
        const auto registered = MappedRegionGuard::registeredRegions();

        EXPECT_EQ(ProcessSharedAudioRegion::make(ringLayout, AudioDirection::output, calls), nullptr);

        EXPECT_EQ(openDescriptors(), descriptors);
        EXPECT_EQ(MappedRegionGuard::registeredRegions(), registered);
        EXPECT_FALSE(fs::exists(target)) << "a link is never followed";
        switch (c.before) {
        case Before::nothing:
            EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
            break;
        case Before::file: {
            std::ifstream file{path};
            std::string content;
            file >> content;
            EXPECT_EQ(content, "someone's");
            EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
            EXPECT_EQ(fs::file_size(path), 9u);
            break;
        }
        case Before::link:
            EXPECT_TRUE(fs::is_symlink(path));
            EXPECT_EQ(fs::read_symlink(path), target);
            break;
        case Before::directory:
            EXPECT_TRUE(fs::is_directory(path));
            break;
        }
        // remove deletes a file, an empty directory or the link itself, and a path with nothing at
        // it is not an error, so one call cleans up after each case.
        fs::remove(path);
    }
}

// --- Attaching and the ring calls ---------------------------------------------------------------------

struct Regions {
    explicit Regions(const SharedAudioLayout& layout = ringLayout)
        : input(ProcessSharedAudioRegion::make(layout, AudioDirection::input)),
          output(ProcessSharedAudioRegion::make(layout, AudioDirection::output)) {}
    std::shared_ptr<ProcessSharedAudioRegion> input;
    std::shared_ptr<ProcessSharedAudioRegion> output;
};

// The driver's end of a region, as the tests play it.
std::shared_ptr<BoundedAudioRing> driverRing(const ProcessSharedAudioRegion& region, const SharedAudioLayout& layout,
                                             AudioDirection direction) {
    // This is a second ring object over the same memory as the engine's ring. What one end writes
    // the other can read, with no driver process involved.
    return BoundedAudioRing::make(region.storage(), region.region().byteCount(), layout, direction);
}

// One transport goes through all the steps, so their order matters: first refusals on a transport
// that was never attached, then a success, then a refusal that must leave the success in place.
TEST(SharedAudioTransport, AttachRefusesBadRegionsAndRefusedPairsLeavingItAsItWas) {
    const Regions regions;
    const Regions other;
    const auto control = std::make_shared<RecordingControl>();
    SharedAudioTransport transport{ringLayout};
    // Turns the thrown error into a value, with nullopt for success, so that each attempt can be
    // compared in one line.
    const auto attachError = [&](const MappedAudioRegion& input, const MappedAudioRegion& output,
                                 std::shared_ptr<DriverMappedTransportControl> with) -> std::optional<SharedAudioTransportError> {
        try {
            transport.attach(input, output, std::move(with));
        } catch (const SharedAudioTransportError& error) {
            return error;
        }
        return std::nullopt;
    };
    // Directions swapped: the input region's header says output.
    EXPECT_EQ(attachError(regions.output->region(), regions.input->region(), control),
              SharedAudioTransportError::invalidRegion(AudioDirection::input));
    // The input region is right for its own place, so the check gets past it and the error has to
    // name the output side.
    EXPECT_EQ(attachError(regions.input->region(), regions.input->region(), control),
              SharedAudioTransportError::invalidRegion(AudioDirection::output));
    // Same memory and same identifier as the good output region, but a stated size of 4096 bytes
    // where the layout needs 1,048,640. The size alone must be enough for a refusal.
    const MappedAudioRegion truncated{regions.output->storage(), 4096, regions.output->region().mappingIdentifier()};
    EXPECT_EQ(attachError(regions.input->region(), truncated, control),
              SharedAudioTransportError::invalidRegion(AudioDirection::output));
    EXPECT_TRUE(control->pairs.empty()) << "bad regions never reach the driver";
    control->answer = false;
    EXPECT_EQ(attachError(regions.input->region(), regions.output->region(), control),
              SharedAudioTransportError::driverRejectedPair());
    EXPECT_EQ(attachError(regions.input->region(), regions.output->region(), nullptr),
              SharedAudioTransportError::driverRejectedPair());
    // Only the attempt with answer set to false reached the control. The three bad regions were
    // stopped earlier, and the attempt without a control had nobody to ask.
    EXPECT_EQ(control->pairs.size(), 1u);
    EXPECT_FALSE(transport.attached());
    EXPECT_FALSE(transport.inputRing() || transport.outputRing() || transport.inputRegion() || transport.driverControl());

    // Nothing works before an attachment.
    std::vector<float> block(16 * 512, 0.25F);
    EXPECT_EQ(transport.write(block.data(), 512), 0u);
    EXPECT_EQ(transport.read(block.data(), 512), 0u);
    EXPECT_EQ(transport.outputControls(), std::nullopt);
    EXPECT_FALSE(transport.publishOutputControls({true, true, 0.5F, false}));

    control->answer = true;
    EXPECT_EQ(attachError(regions.input->region(), regions.output->region(), control), std::nullopt);
    EXPECT_TRUE(transport.attached());
    EXPECT_EQ(control->pairs.back(), std::pair(regions.input->region(), regions.output->region()));
    // A later refusal keeps the first pair's rings.
    const auto ring = transport.outputRing();
    // The other pair is valid in itself, so this attempt gets as far as the driver. New rings may
    // replace the old ones only after the driver has agreed.
    control->answer = false;
    EXPECT_EQ(attachError(other.input->region(), other.output->region(), control),
              SharedAudioTransportError::driverRejectedPair());
    EXPECT_EQ(transport.outputRing(), ring);
    EXPECT_EQ(transport.outputRegion(), regions.output->region());
    EXPECT_TRUE(transport.attached());
}

TEST(SharedAudioTransportError, PlainFormsAndEquality) {
    EXPECT_STREQ(SharedAudioTransportError::invalidRegion(AudioDirection::input).what(), "invalidRegion(input)");
    EXPECT_STREQ(SharedAudioTransportError::invalidRegion(AudioDirection::output).what(), "invalidRegion(output)");
    EXPECT_STREQ(SharedAudioTransportError::driverRejectedPair().what(), "driverRejectedPair");
    EXPECT_STREQ(SharedAudioTransportError::inconsistentLayout().what(), "inconsistentLayout");
    EXPECT_STREQ(SharedAudioTransportError::mappingUnavailable().what(), "mappingUnavailable");
    // The direction is part of equality. Without it the attach test could not tell which of the
    // two regions was refused.
    EXPECT_NE(SharedAudioTransportError::invalidRegion(AudioDirection::input),
              SharedAudioTransportError::invalidRegion(AudioDirection::output));
    EXPECT_NE(SharedAudioTransportError::driverRejectedPair(), SharedAudioTransportError::mappingUnavailable());
}

// A transport that is already attached, with both driver ends ready. Members are destroyed in
// reverse order, so the regions, declared first, are let go after the rings and the transport that
// use their memory.
struct AttachedTransport {
    explicit AttachedTransport(const SharedAudioLayout& layout = ringLayout)
        : regions(layout), control(std::make_shared<RecordingControl>()),
          transport(std::make_shared<SharedAudioTransport>(layout)) {
        transport->attach(regions.input->region(), regions.output->region(), control);
        driverInput = driverRing(*regions.input, layout, AudioDirection::input);
        driverOutput = driverRing(*regions.output, layout, AudioDirection::output);
    }
    Regions regions;
    // Tests hold the whole struct as const yet still change the control's answer. That works
    // because the const covers the pointer and not the object behind it.
    std::shared_ptr<RecordingControl> control;
    std::shared_ptr<SharedAudioTransport> transport;
    std::shared_ptr<BoundedAudioRing> driverInput;   // the driver reads it
    std::shared_ptr<BoundedAudioRing> driverOutput;  // the driver writes it
};

// Gives each channel and frame a value of its own as long as frames stay below 1000: frame 3 of
// channel 2 is 2003. Such whole numbers are exact in a float, so tests may compare with ==.
float sample(std::uint32_t frame, std::uint32_t channel) { return static_cast<float>(channel * 1000 + frame); }

TEST(SharedAudioTransport, BlocksLongerThanALayoutBlockKeepEveryChannelAtItsOwnOffset) {
    // Blocks of 10 frames on a layout of 4-frame blocks: 4 frames move per call, from planes 10 apart.
    constexpr std::uint32_t channels = 3;
    // Channel 1 starts at index 10 of the block. A transport that spaced planes by its own 4-frame
    // block would read index 4 instead, which is channel 0, frame 4, and the comparison would
    // fail.
    constexpr std::uint32_t frames = 10;
    const AttachedTransport attached{layoutOf(channels, 4)};
    std::vector<float> block(channels * frames);
    for (std::uint32_t c = 0; c < channels; ++c) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            block[c * frames + i] = sample(i, c);
        }
    }
    std::uint32_t moved = 0;
    EXPECT_REALTIME_SAFE(moved = attached.transport->write(block.data(), frames));
    ASSERT_EQ(moved, 4u);
    std::vector<float> received(channels * 4);
    // Here the planes are 4 apart, because the spacing follows the frame count given to the call.
    ASSERT_EQ(attached.driverInput->read(received.data(), 4), 4u);
    for (std::uint32_t c = 0; c < channels; ++c) {
        for (std::uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(received[c * 4 + i], sample(i, c)) << "channel " << c << " frame " << i;
        }
    }

    // The ring itself takes all 10 frames in one call. The limit of one block belongs to the
    // transport, as the read below shows by moving only 4.
    ASSERT_EQ(attached.driverOutput->write(block.data(), frames), 10u);
    // sample never gives a negative value, so -1 marks places that were not written. Frames 4 to 9
    // of each plane must still hold it after the short read.
    std::vector<float> out(channels * frames, -1.0F);
    EXPECT_REALTIME_SAFE(moved = attached.transport->read(out.data(), frames));
    ASSERT_EQ(moved, 4u);
    for (std::uint32_t c = 0; c < channels; ++c) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            EXPECT_EQ(out[c * frames + i], i < 4 ? sample(i, c) : -1.0F) << "channel " << c << " frame " << i;
        }
    }
}

TEST(SharedAudioTransport, AtMostOneBlockOfTheLayoutPerCall) {
    const AttachedTransport attached;
    std::vector<float> block(std::size_t{16} * 5000, 0.5F);
    EXPECT_EQ(attached.transport->write(block.data(), 5000), 4096u);
    EXPECT_EQ(attached.driverInput->availableFrames(), 4096u);
    // 5000 frames fit in the ring, so the 4096 returned by the next read comes from the block
    // limit and not from a lack of audio.
    ASSERT_EQ(attached.driverOutput->write(block.data(), 5000), 5000u);
    EXPECT_EQ(attached.transport->read(block.data(), 5000), 4096u);
}

// Each step: frames the driver writes first, frames asked; then what is delivered and the state after.
TEST(OutputTransportReader, WaitsAfterAShortfallAndResumesTheCallAfterTheOneThatFindsAudio) {
    using State = OutputTransportReader::State;
    const AttachedTransport attached;
    // One reader runs through all the steps, and each starts from the state and ring contents that
    // the step before left. Moving or adding a step changes what the later ones should deliver.
    OutputTransportReader reader{attached.transport};
    EXPECT_EQ(reader.state(), State::waiting);
    const struct Step {
        std::uint32_t produced;
        std::uint32_t asked;
        std::uint32_t delivered;
        State after;
    } steps[] = {
        {0, 512, 0, State::waiting},    // nothing there
        {512, 512, 0, State::playing},  // audio arrived: this call still delivers nothing
        {0, 512, 512, State::playing},
        {300, 512, 300, State::waiting},  // short: back to waiting
        {0, 0, 0, State::waiting},
        {0, 512, 0, State::waiting},
        {1000, 512, 0, State::playing},  // and passes all but the newest 512
        {0, 512, 512, State::playing},
        {0, 0, 0, State::playing},  // nothing asked changes nothing
        {0, 512, 0, State::waiting},
    };
    std::vector<float> source(std::size_t{16} * 1000, 0.5F);
    std::vector<float> destination(std::size_t{16} * 512);
    int index = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(testing::Message() << "step " << index++);
        ASSERT_EQ(attached.driverOutput->write(source.data(), step.produced), step.produced);
        std::uint32_t delivered = 0;
        EXPECT_REALTIME_SAFE(delivered = reader.read(destination.data(), step.asked));
        EXPECT_EQ(delivered, step.delivered);
        EXPECT_EQ(reader.state(), step.after);
    }

    // Of the 1000 frames found while waiting, the newest 512 are kept and 488 are passed over. The
    // earlier arrival of exactly 512 adds nothing to the count.
    EXPECT_EQ(reader.skippedFrames(), 488u);

    // A transport that was never attached has no output ring. The reader treats this like an empty
    // one: it delivers nothing and goes on waiting.
    OutputTransportReader idle{std::make_shared<SharedAudioTransport>(ringLayout)};
    EXPECT_EQ(idle.read(destination.data(), 512), 0u);
    EXPECT_EQ(idle.state(), State::waiting);
}

// --- Output controls ---------------------------------------------------------------------------------

TEST(SharedAudioTransport, ControlReadRetriesUntilTheGenerationHoldsStill) {
    const SharedOutputControlState state{true, false, 0.25F, true};
    // Generations seen per call, in order; each attempt reads twice.
    const auto readWith = [&](std::vector<std::uint64_t> generations, int& calls) {
        calls = 0;
        return SharedAudioTransport::consistentReading(
            [&, generations] { return generations[static_cast<std::size_t>(calls++)]; }, [&] { return state; });
    };
    int calls = 0;
    // The generation is read before and after the state. Two equal values mean that no store fell
    // in between, so the first attempt is enough.
    EXPECT_EQ(readWith({4, 4}, calls), (SharedAudioTransport::OutputControlReading{state, 4}));
    EXPECT_EQ(calls, 2);
    // The attempts see 1 and 2, then 2 and 3, then 3 and 3. The two 2s stand next to each other
    // but belong to different attempts, so they must not count as a match.
    EXPECT_EQ(readWith({1, 2, 2, 3, 3, 3}, calls), (SharedAudioTransport::OutputControlReading{state, 3}));
    EXPECT_EQ(calls, 6);
    // The eighth attempt is the last.
    std::vector<std::uint64_t> moving;
    // Sixteen rising numbers make eight attempts that each see a change: 0 and 1, 2 and 3, up to
    // 14 and 15. A ninth attempt would read past the end of the list.
    for (std::uint64_t g = 0; g < 16; ++g) {
        moving.push_back(g);
    }
    EXPECT_EQ(readWith(moving, calls), std::nullopt);
    EXPECT_EQ(calls, 16);
    // Positions 14 and 15 are the two reads of the eighth attempt, so this shows that the last
    // attempt can still succeed.
    moving[14] = moving[15] = 99;
    EXPECT_EQ(readWith(moving, calls), (SharedAudioTransport::OutputControlReading{state, 99}));
}

TEST(SharedAudioTransport, PublishComparesFirstThenStoresAndHandsThePairAgain) {
    const AttachedTransport attached;
    auto& transport = *attached.transport;
    const auto& control = *attached.control;
    // Attaching has already handed the pair over once, so the counts below start from 1.
    ASSERT_EQ(control.pairs.size(), 1u);
    // A fresh header holds "unavailable" at generation 0.
    EXPECT_EQ(transport.outputControls(),
              (SharedAudioTransport::OutputControlReading{SharedOutputControlState::unavailable, 0}));

    EXPECT_TRUE(transport.publishOutputControls(SharedOutputControlState::unavailable));
    EXPECT_EQ(transport.outputRing()->outputControlGeneration(), 0u);
    EXPECT_EQ(control.pairs.size(), 1u) << "an equal state sends nothing";

    const SharedOutputControlState quieter{false, false, 0.5F, false};
    EXPECT_TRUE(transport.publishOutputControls(quieter));
    EXPECT_EQ(transport.outputControls(), (SharedAudioTransport::OutputControlReading{quieter, 1}));
    ASSERT_EQ(control.pairs.size(), 2u);
    // The driver gets the same two regions again, not new ones. The new values travel in the
    // shared header, and handing over the pair is what follows a change.
    EXPECT_EQ(control.pairs.back(), control.pairs.front());

    attached.control->answer = false;
    const SharedOutputControlState muted{true, true, 0.5F, true};
    EXPECT_FALSE(transport.publishOutputControls(muted)) << "the driver's refusal is the answer";
    // The store comes before the driver is asked and is not undone on refusal. The muted state
    // therefore stays readable at generation 2 although publish returned false.
    EXPECT_EQ(transport.outputControls(), (SharedAudioTransport::OutputControlReading{muted, 2}));
    // What the driver stores there (the client's change) is what the read returns.
    attached.driverOutput->storeOutputControls({true, true, 0.75F, false}, true);
    EXPECT_EQ(transport.outputControls(),
              (SharedAudioTransport::OutputControlReading{{true, true, 0.75F, false}, 3}));
}

// --- The start-up owner -------------------------------------------------------------------------------

TEST(SharedAudioTransportOwner, CreatesInputThenOutputAndAttachesBoth) {
    std::vector<std::string> opened;
    ProcessSharedAudioRegion::Calls calls;
    calls.open = [&](const char* path, int flags, mode_t mode) {
        opened.emplace_back(path);
        return ::open(path, flags, mode);
    };
    const auto control = std::make_shared<RecordingControl>();
    const SharedAudioTransportOwner owner{ringLayout, control, calls};
    // Exactly two opens, compared with the regions by name below, prove both the order of creation
    // and that no further file was made.
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], owner.inputRegion()->name());
    EXPECT_EQ(opened[1], owner.outputRegion()->name());
    EXPECT_TRUE(headerOf(*owner.inputRegion()).validate(ringLayout, AudioDirection::input));
    EXPECT_TRUE(owner.transport()->attached());
    EXPECT_EQ(owner.transport()->layout(), ringLayout);
    ASSERT_EQ(control->pairs.size(), 1u);
    EXPECT_EQ(control->pairs[0], std::pair(owner.inputRegion()->region(), owner.outputRegion()->region()));
}

// Four ways to fail, each at a later point: before any file exists, with one file made, and twice
// with both files made but the pair not accepted.
TEST(SharedAudioTransportOwner, AFailureRemovesEveryFileItMade) {
    const auto registered = MappedRegionGuard::registeredRegions();
    std::vector<std::string> opened;
    int opens = 0;
    int failAt = 0;
    ProcessSharedAudioRegion::Calls calls;
    calls.open = [&](const char* path, int flags, mode_t mode) {
        // Opens are counted from 1, so failAt 1 stops the input file and 2 the output file. With 0
        // the comparison never matches and both opens go through.
        if (++opens == failAt) {
            errno = EACCES;
            return -1;
        }
        opened.emplace_back(path);
        return ::open(path, flags, mode);
    };
    const auto errorOf = [&](std::shared_ptr<DriverMappedTransportControl> control) -> std::optional<SharedAudioTransportError> {
        try {
            // When the constructor throws, no owner comes out that could delete the files later.
            // They have to be gone by the time the error is caught.
            SharedAudioTransportOwner owner{ringLayout, std::move(control), calls};
        } catch (const SharedAudioTransportError& error) {
            return error;
        }
        return std::nullopt;
    };
    const auto refusing = std::make_shared<RecordingControl>();
    refusing->answer = false;
    const struct {
        const char* name;
        int failAt;
        std::shared_ptr<DriverMappedTransportControl> control;
        SharedAudioTransportError error;
    } cases[] = {
        {"input file", 1, std::make_shared<RecordingControl>(), SharedAudioTransportError::mappingUnavailable()},
        {"output file", 2, std::make_shared<RecordingControl>(), SharedAudioTransportError::mappingUnavailable()},
        {"refused pair", 0, refusing, SharedAudioTransportError::driverRejectedPair()},
        {"no control", 0, nullptr, SharedAudioTransportError::driverRejectedPair()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        opened.clear();
        // The hook holds these counters by reference, so they must be reset for each case, or the
        // next one would fail at the wrong open.
        opens = 0;
        failAt = c.failAt;
        EXPECT_EQ(errorOf(c.control), c.error);
        // Refused opens are not recorded. A failure at open 1 leaves 0 paths and one at open 2
        // leaves 1, while the two cases that fail at attaching have made both files.
        EXPECT_EQ(opened.size(), c.failAt == 0 ? 2u : static_cast<std::size_t>(c.failAt - 1));
        for (const auto& path : opened) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
        }
        EXPECT_EQ(MappedRegionGuard::registeredRegions(), registered);
    }
    // The refused pair was offered once, with no second try after the driver said no.
    EXPECT_EQ(refusing->pairs.size(), 1u);
}

}  // namespace
