// Whole-file atomic writes: the bytes go to a temporary file beside the target (mode 0600), are flushed to
// stable storage and then renamed over the target, so a reader sees either the old or the new file, never a
// partial one. Missing parent folders are created with mode 0700. A writer killed between creating and
// renaming its temporary file leaves it behind; the next write removes such strays once they are old enough
// that no write in progress can own them.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <exception>
#include <functional>
#include <filesystem>
#include <span>

namespace brume {

class AtomicFileStoreError : public std::exception {
public:
    enum class Case { temporaryFileCreationFailed };

    explicit AtomicFileStoreError(Case value) noexcept : case_(value) {}
    Case kind() const noexcept { return case_; }
    const char* what() const noexcept override { return "temporaryFileCreationFailed"; }

    friend bool operator==(const AtomicFileStoreError& lhs, const AtomicFileStoreError& rhs) noexcept {
        return lhs.case_ == rhs.case_;
    }

private:
    Case case_;
};

class AtomicFileStore {
public:
    // A temporary file untouched for longer than this is a stray: no write takes minutes.
    static constexpr std::chrono::minutes staleTemporaryAge{5};

    explicit AtomicFileStore(std::filesystem::path fileURL) : fileURL_(std::move(fileURL)) {}

    const std::filesystem::path& fileURL() const noexcept { return fileURL_; }

    // Replaces the target's content with `bytes`. First removes, best effort, the strays of earlier writes:
    // regular files (by lstat) beside the target named exactly as this writer names its temporary files
    // (".<target name>.<upper-case UUID>.tmp") and last modified more than staleTemporaryAge ago; nothing
    // else, and no failure there fails the write. The writer bounds nothing; the caller does. Throws
    // std::filesystem::filesystem_error for the platform's failures (folder creation, open, write, flush,
    // rename) and AtomicFileStoreError when the temporary file cannot be created. On any failure the target
    // keeps its old content and the temporary file is removed. Any thread; blocks on file I/O.
    void write(std::span<const std::uint8_t> bytes) const;

    friend bool operator==(const AtomicFileStore&, const AtomicFileStore&) = default;

private:
    std::filesystem::path fileURL_;
};

}  // namespace brume

template <>
struct std::hash<brume::AtomicFileStoreError> {
    std::size_t operator()(const brume::AtomicFileStoreError& error) const noexcept {
        return static_cast<std::size_t>(error.kind());
    }
};
