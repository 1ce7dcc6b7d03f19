// Art URLs to bytes. A FIFO or device named by a player must not block the bus queue, so the file is opened
// without waiting and read only when it is a regular file.
#include "ArtworkFile.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::mediaremote {
namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit, which the caller turns into a refused
// URL.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values other than EOF, hence the casts
               // from a possibly signed char.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::optional<std::filesystem::path> localPathForURL(std::string_view url) {
    constexpr std::string_view scheme = "file://";
    if (url.size() < scheme.size() || !equalsIgnoringCase(url.substr(0, scheme.size()), scheme)) {
        return std::nullopt;
    }
    url.remove_prefix(scheme.size());
    const auto slash = url.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    const auto host = url.substr(0, slash);
    if (!host.empty() && !equalsIgnoringCase(host, "localhost")) {
        return std::nullopt;
    }
    // A query or fragment is no part of the path.
    auto path = url.substr(slash);
    // Cut before decoding, so an escaped "%3F" stays in the file name as a question mark.
    path = path.substr(0, path.find_first_of("?#"));
    std::string decoded;
    for (std::size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        if (c == '%') {
            // Both digits must lie inside the path: "/a%2" has i = 2 and size 4, so it is refused.
            // A bad first digit leaves low at -1 too, and one test covers both. "%20" gives 2 * 16
            // + 0 = 32, a space.
            const int high = i + 2 < path.size() ? hexValue(path[i + 1]) : -1;
            const int low = high >= 0 ? hexValue(path[i + 2]) : -1;
            if (low < 0) {
                return std::nullopt;
            }
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        // Tested after decoding, which catches "%00" as well as a raw NUL; open() would otherwise
        // see a path cut short there.
        if (c == '\0') {
            return std::nullopt;
        }
        decoded.push_back(c);
    }
    return std::filesystem::path{decoded};
}

cf::Retained<cf::DataRef> artworkForURL(std::string_view url) {
    const auto path = localPathForURL(url);
    if (!path) {
        return {};
    }
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return {};
    }
    std::vector<std::uint8_t> bytes;
    struct stat status {};
    // Asks about the open descriptor rather than the path, so the file checked is the file read.
    bool whole = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (whole) {
        // The size is only a hint for the allocation; the loop reads until end of file even if the
        // file has grown or shrunk.
        bytes.reserve(static_cast<std::size_t>(status.st_size));
        std::uint8_t buffer[65536];
        for (;;) {
            const auto got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                // Zero is the end of the file; any other error clears the flag, and the bytes read
                // so far are dropped rather than passed on as a partial picture.
                whole = got == 0;
                break;
            }
            bytes.insert(bytes.end(), buffer, buffer + got);
        }
    }
    ::close(fd);
    if (!whole) {
        return {};
    }
    return cf::Retained<cf::DataRef>::adopt(cf::dataCreate(bytes.data(), static_cast<cf::Index>(bytes.size())));
}

}  // namespace platform::mediaremote
