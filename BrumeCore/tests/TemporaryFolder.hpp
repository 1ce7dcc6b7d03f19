// A fresh folder for one test, under $BRUME_TEST_TMPDIR when CTest sets it, else under /tmp; removed afterwards.
// Also whole-file read and write helpers.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace brume::test {

class TemporaryFolder {
public:
    TemporaryFolder() {
        const char* root = std::getenv("BRUME_TEST_TMPDIR");
        std::filesystem::path base = root != nullptr && *root != '\0' ? root : "/tmp";
        std::filesystem::create_directories(base);
        std::string pattern = (base / "brume-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed under " + base.string());
        }
        path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        // Folders a test made unreadable would stop the removal.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// The whole content of `path`, or nothing when it cannot be opened.
inline std::string readFile(const std::filesystem::path& path) {
    std::string content;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[65536];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
            content.append(buffer, got);
        }
        std::fclose(file);
    }
    return content;
}

inline void writeFile(const std::filesystem::path& path, std::string_view content) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(content.data(), 1, content.size(), file) != content.size()) {
        throw std::runtime_error("cannot write " + path.string());
    }
    std::fclose(file);
}

}  // namespace brume::test
