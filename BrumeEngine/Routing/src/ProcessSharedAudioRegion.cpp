// Creating and releasing one region file, step by step; every step after the file exists undoes what came
// before it when it fails.
#include <Routing/ProcessSharedAudioRegion.hpp>

#include <BrumeCore/BoundedAudioRing.hpp>
#include <BrumeCore/SharedMappedTransportPair.hpp>

#include <optional>
#include <utility>

namespace brume {

namespace {

constexpr mode_t regionMode = 0666;

}  // namespace

ProcessSharedAudioRegion::ProcessSharedAudioRegion(Private, MappedAudioRegion region, int descriptor, std::string name,
                                                   MappedRegionGuard::Registration guard) noexcept
    : region_(region), descriptor_(descriptor), name_(std::move(name)), guard_(std::move(guard)) {}

std::shared_ptr<ProcessSharedAudioRegion> ProcessSharedAudioRegion::make(const SharedAudioLayout& layout,
                                                                         AudioDirection direction) {
    return make(layout, direction, Calls{});
}

std::shared_ptr<ProcessSharedAudioRegion> ProcessSharedAudioRegion::make(const SharedAudioLayout& layout,
                                                                         AudioDirection direction, const Calls& calls) {
    const std::uint64_t identifier = calls.makeIdentifier();
    std::string path = SharedMappedTransportPair::mappingName(identifier);
    if (!SharedMappedTransportPair::isValidMappingPath(path, identifier)) {
        return nullptr;
    }
    // Exclusive and without following a link: whatever sits at the path already, file or link, is someone
    // else's and stays as it is.
    const int descriptor = calls.open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, regionMode);
    if (descriptor < 0) {
        return nullptr;
    }
    const auto byteCount = layout.mappedRegionByteCount();
    const auto length = static_cast<std::size_t>(byteCount);
    void* mapping = MAP_FAILED;
    std::optional<MappedRegionGuard::Registration> guard;
    const auto fail = [&]() -> std::shared_ptr<ProcessSharedAudioRegion> {
        if (guard) {
            guard->release();
        }
        if (mapping != MAP_FAILED) {
            ::munmap(mapping, length);
        }
        ::close(descriptor);
        ::unlink(path.c_str());
        return nullptr;
    };

    // The driver maps the file as another user: the creation mask must not take any of the bits away.
    if (calls.fchmod(descriptor, regionMode) != 0) {
        return fail();
    }
    struct stat status {};
    if (calls.fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
        (status.st_mode & regionMode) != regionMode) {
        return fail();
    }
    if (calls.ftruncate(descriptor, static_cast<off_t>(byteCount)) != 0) {
        return fail();
    }
    mapping = calls.mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    if (mapping == MAP_FAILED || mapping == nullptr) {
        mapping = MAP_FAILED;
        return fail();
    }
    // Covered before the first write into it: the file may already have been cut short.
    guard = MappedRegionGuard::protect(mapping, length);
    if (!guard) {
        return fail();
    }
    // Formats the header and zeroes the planes; the transport builds its own rings when it attaches.
    if (!BoundedAudioRing::initializeMappedRegion(mapping, byteCount, layout, direction)) {
        return fail();
    }
    return std::make_shared<ProcessSharedAudioRegion>(Private{}, MappedAudioRegion{mapping, byteCount, identifier},
                                                      descriptor, std::move(path), std::move(*guard));
}

ProcessSharedAudioRegion::~ProcessSharedAudioRegion() {
    guard_.release();
    ::munmap(region_.address(), static_cast<std::size_t>(region_.byteCount()));
    ::close(descriptor_);
    ::unlink(name_.c_str());
}

}  // namespace brume
