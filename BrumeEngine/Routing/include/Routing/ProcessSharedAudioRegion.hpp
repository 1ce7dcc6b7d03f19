// ProcessSharedAudioRegion: one region file that this process created and owns: "/tmp/brume-" plus a fresh
// mapping identifier, created exclusively without following a link, mode 0666 whatever the file-creation
// mask, sized for the layout, mapped shared and formatted as an empty ring of its direction. The driver
// opens and maps the same file; only this object ever removes it.
//
// The mapping is registered with MappedRegionGuard from the moment it exists: a file truncated by another
// local user turns the mapping into zero pages instead of killing the process.
//
// Made and destroyed on a control thread (start-up, a coordinator's queue); the region itself is then used
// through rings, from any thread.
#pragma once

#include <Routing/MappedAudioRegion.hpp>
#include <Routing/MappingIdentifier.hpp>

#include <BrumeCore/AudioDirection.hpp>
#include <BrumeCore/MappedRegionGuard.hpp>
#include <BrumeCore/SharedAudioLayout.hpp>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace brume {

class ProcessSharedAudioRegion {
public:
    // The identifier source and the system calls a region file is made with; the defaults are the real
    // ones. Tests replace one to make that step fail. Releasing always uses the real munmap, close and
    // unlink.
    struct Calls {
        std::function<std::uint64_t()> makeIdentifier = makeMappingIdentifier;
        std::function<int(const char* path, int flags, mode_t mode)> open = [](const char* path, int flags,
                                                                             mode_t mode) {
            return ::open(path, flags, mode);
        };
        std::function<int(int descriptor, mode_t mode)> fchmod = [](int descriptor, mode_t mode) {
            return ::fchmod(descriptor, mode);
        };
        std::function<int(int descriptor, struct stat* status)> fstat = [](int descriptor, struct stat* status) {
            return ::fstat(descriptor, status);
        };
        std::function<int(int descriptor, off_t length)> ftruncate = [](int descriptor, off_t length) {
            return ::ftruncate(descriptor, length);
        };
        std::function<void*(void* address, std::size_t length, int protection, int flags, int descriptor,
                            off_t offset)>
            mmap = [](void* address, std::size_t length, int protection, int flags, int descriptor, off_t offset) {
                return ::mmap(address, length, protection, flags, descriptor, offset);
            };
    };

    // Creates the file: null when any step is refused (the path fails its check, the file exists already or
    // is a link, it is not a regular file of the effective user with mode 0666 after fchmod, sizing,
    // mapping, registering or formatting fails). Every failure after the file was created closes it and
    // removes it; a file that was there before is never touched.
    static std::shared_ptr<ProcessSharedAudioRegion> make(const SharedAudioLayout& layout, AudioDirection direction);
    static std::shared_ptr<ProcessSharedAudioRegion> make(const SharedAudioLayout& layout, AudioDirection direction,
                                                          const Calls& calls);

    // Unregisters the mapping, unmaps it, closes the file and removes it.
    ~ProcessSharedAudioRegion();
    ProcessSharedAudioRegion(const ProcessSharedAudioRegion&) = delete;
    ProcessSharedAudioRegion& operator=(const ProcessSharedAudioRegion&) = delete;

    const MappedAudioRegion& region() const noexcept { return region_; }
    int descriptor() const noexcept { return descriptor_; }
    void* storage() const noexcept { return region_.address(); }
    // The file's path.
    const std::string& name() const noexcept { return name_; }
    // True once the file shrank under the mapping and the mapping became zero pages. Any thread.
    bool revoked() const noexcept { return guard_.revoked(); }

private:
    struct Private {};

public:
    ProcessSharedAudioRegion(Private, MappedAudioRegion region, int descriptor, std::string name,
                             MappedRegionGuard::Registration guard) noexcept;

private:
    MappedAudioRegion region_;
    int descriptor_;
    std::string name_;
    MappedRegionGuard::Registration guard_;
};

}  // namespace brume
