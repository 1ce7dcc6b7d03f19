// SharedAudioCounter: one 64-bit word touched only through full-barrier atomic operations, so that two
// processes mapping the same word agree on it. Either it owns a word of its own, or it views a word that
// lives elsewhere (a shared region's header), which must outlive it. Every operation is real-time safe
// and lock-free; the one loop (store) is bounded.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace brume {

class SharedAudioCounter {
public:
    static_assert(std::atomic_ref<std::int64_t>::is_always_lock_free, "the word must be usable across processes");
    static_assert(std::atomic_ref<std::int64_t>::required_alignment == alignof(std::int64_t));

    static constexpr int storeAttempts = 1024;

    // Owns a word of its own, set to the initial value.
    explicit SharedAudioCounter(std::uint64_t initialValue)
        : owned_(std::make_unique<std::int64_t>(static_cast<std::int64_t>(initialValue))), storage_(owned_.get()) {}

    // Views a word it does not own; the word must be 8-aligned and outlive the counter.
    static SharedAudioCounter view(std::int64_t* word) noexcept { return SharedAudioCounter{word}; }

    SharedAudioCounter(const SharedAudioCounter&) = delete;
    SharedAudioCounter& operator=(const SharedAudioCounter&) = delete;
    SharedAudioCounter(SharedAudioCounter&&) noexcept = default;
    SharedAudioCounter& operator=(SharedAudioCounter&&) noexcept = default;
    ~SharedAudioCounter() = default;

    std::int64_t* storage() const noexcept { return storage_; }
    bool ownsStorage() const noexcept { return owned_ != nullptr; }

    // Full-barrier read.
    std::uint64_t load() const noexcept { return static_cast<std::uint64_t>(word().load(std::memory_order_seq_cst)); }

    // Full-barrier add, wrapping: adding the two's complement subtracts. Returns the new value.
    std::uint64_t advance(std::uint64_t by) noexcept {
        return static_cast<std::uint64_t>(word().fetch_add(static_cast<std::int64_t>(by), std::memory_order_seq_cst)) +
               by;
    }

    // Full-barrier compare-and-swap: true when the word held `expected` and now holds `desired`;
    // otherwise false with the word's current value in `expected`.
    bool compareAndSwap(std::uint64_t& expected, std::uint64_t desired) noexcept {
        auto current = static_cast<std::int64_t>(expected);
        const bool swapped =
            word().compare_exchange_strong(current, static_cast<std::int64_t>(desired), std::memory_order_seq_cst);
        expected = static_cast<std::uint64_t>(current);
        return swapped;
    }

    // Replaces the word within 1024 attempts; after that it gives up silently and the word keeps what
    // a concurrent writer put there.
    void store(std::uint64_t value) noexcept {
        std::uint64_t current = load();
        for (int attempt = 0; attempt < storeAttempts; ++attempt) {
            if (compareAndSwap(current, value)) {
                return;
            }
        }
    }

private:
    explicit SharedAudioCounter(std::int64_t* word) noexcept : storage_(word) {}

    std::atomic_ref<std::int64_t> word() const noexcept { return std::atomic_ref<std::int64_t>{*storage_}; }

    std::unique_ptr<std::int64_t> owned_;
    std::int64_t* storage_;
};

}  // namespace brume
