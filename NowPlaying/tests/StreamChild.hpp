// The streamer in a child process (the stream host calling qmnp_stream), with its standard input, output
// and error on pipes and, under control, the host's command channel on descriptor 3.
#pragma once

#include "BusTestSupport.hpp"

#include <BrumeCore/Base64.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>

namespace brume::nowplaying::test {

using namespace platform::mediaremote::test;
using Bytes = std::vector<std::uint8_t>;

class StreamChild {
public:
    struct Options {
        const char* library = NOW_PLAYING_LIBRARY;
        bool scripted = false;
        // Manual time, driven by command().
        bool control = false;
    };

    static std::optional<StreamChild> start(const Options& options) {
        StreamChild child;
        auto input = Pipe::make();
        auto output = Pipe::make();
        auto error = Pipe::make();
        std::vector<std::string> argv{STREAM_HOST_PATH, options.library};
        if (options.scripted) {
            argv.insert(argv.end(), {"--scripted", SCRIPTED_MEDIAREMOTE});
        }
        std::vector<std::pair<int, int>> fds{{0, input.read.get()}, {1, output.write.get()}, {2, error.write.get()}};
        Descriptor hostEnd;
        if (options.control) {
            argv.emplace_back("--control");
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
                return std::nullopt;
            }
            child.control_ = Descriptor{pair[0]};
            hostEnd = Descriptor{pair[1]};
            fds.emplace_back(3, hostEnd.get());
        }
        auto process = Child::spawn(argv, fds);
        if (!process) {
            return std::nullopt;
        }
        child.process_ = std::move(*process);
        child.input_ = std::move(input.write);
        child.output_ = std::move(output.read);
        child.error_ = std::move(error.read);
        child.out_.emplace(child.output_.get());
        if (options.control) {
            child.controlReader_.emplace(child.control_.get());
            if (child.controlReader_->next() != "ready") {
                return std::nullopt;
            }
        }
        return child;
    }

    // True once the host has done the command and everything it set off.
    bool command(const std::string& line) {
        return writeAll(control_.get(), line + "\n") && controlReader_->next() == "ok";
    }
    LineReader& output() { return *out_; }
    void closeInput() { input_.reset(); }
    // The exit status once standard input is closed (none when it hangs).
    std::optional<int> finish() {
        closeInput();
        return process_.wait();
    }
    std::string errorText() { return LineReader(error_.get()).rest(); }

private:
    Child process_;
    Descriptor input_;
    Descriptor output_;
    Descriptor error_;
    Descriptor control_;
    std::optional<LineReader> out_;
    std::optional<LineReader> controlReader_;
};

// The artwork a line reports: none for null; fails the test when the line is not exactly one object with the
// one key "artwork" whose value is strict Base64 or null.
inline std::optional<Bytes> artworkOf(const std::string& line) {
    const auto json = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(json.is_object() && json.size() == 1 && json.contains("artwork")) << line;
    if (!json.is_object() || !json.contains("artwork") || json["artwork"].is_null()) {
        return std::nullopt;
    }
    if (!json["artwork"].is_string()) {
        ADD_FAILURE() << "artwork is neither text nor null: " << line;
        return Bytes{};
    }
    const auto bytes = base64::decode(json["artwork"].get<std::string>());
    EXPECT_TRUE(bytes) << "not strict Base64: " << line;
    return bytes.value_or(Bytes{});
}

}  // namespace brume::nowplaying::test
