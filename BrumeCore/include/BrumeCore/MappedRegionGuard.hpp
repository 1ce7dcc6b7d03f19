// MappedRegionGuard: keeps a process alive when a file it mapped as a shared region shrinks under it.
//
// The region files are readable and writable by every local user, so anyone can truncate one; the next
// access of a process that maps it would then die of SIGBUS. Each process that maps regions registers their
// address ranges here. One process-wide SIGBUS handler, installed with the first registration, looks the
// faulting address up in a fixed, lock-free table: a fault inside a registered region maps anonymous zero
// pages over the whole region (MAP_FIXED) and marks it revoked, and the access is retried. A ring over the
// region then finds nothing to read (silence, counted as such by its callers) and its writes land in private
// memory nobody reads, until its owner swaps the ring out and unmaps the range. Faults anywhere else, and
// SIGBUS sent by another process, go to the handler that was installed before (or the default action).
//
// Nothing here runs on the real-time path: a ring access stays a plain memory access, and only a fault
// enters the handler (which takes no lock and allocates nothing).
//
// Rules for the owner of a mapping: register right after mapping, so that even the first look at the header
// is covered; unregister (destroy or release the registration) before unmapping, and only once nothing can
// touch the range any more; ask `revoked()` from any thread to refuse re-using a region that was revoked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace brume {

class MappedRegionGuard {
public:
    // Regions one process can have registered at once.
    static constexpr std::size_t capacity = 64;

    // One registered region; move-only. Unregisters when destroyed or released.
    class Registration {
    public:
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration() { release(); }

        // True once a fault inside the region replaced it with zero pages. Any thread; lock-free.
        bool revoked() const noexcept;
        // Unregisters now; the range may be unmapped afterwards. Idempotent.
        void release() noexcept;

        void* address() const noexcept { return address_; }
        std::size_t byteCount() const noexcept { return byteCount_; }

    private:
        friend class MappedRegionGuard;
        Registration(std::size_t slot, std::uint64_t generation, void* address, std::size_t byteCount) noexcept
            : slot_{slot}, generation_{generation}, address_{address}, byteCount_{byteCount} {}

        static constexpr std::size_t noSlot = capacity;
        std::size_t slot_;
        std::uint64_t generation_;
        void* address_;
        std::size_t byteCount_;
    };

    // Registers [address, address + byteCount), installing the handler on first use. Nothing when the
    // address is not page-aligned, the count is 0, the table is full or the handler cannot be installed:
    // the caller must then not use the mapping. Any thread but a signal handler.
    static std::optional<Registration> protect(void* address, std::size_t byteCount) noexcept;

    // Regions registered now (revoked ones included). Any thread.
    static std::size_t registeredRegions() noexcept;
};

}  // namespace brume
