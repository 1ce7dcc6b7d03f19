// The host process of the streamer's tests: loads a copy of the now-playing library by path and calls its
// entry point, which never returns.
//
//   StreamHost <library> [--scripted <stand-in>] [--control]
//
// --scripted loads the scripted MediaRemote stand-in first (the copy of the library loads the same one), so
// that commands can set its answers. --control puts the platform clock in manual mode and serves commands
// on descriptor 3, one a line, each answered "ok" (or "error") once everything it set off has run:
//   advance <ms>     moves virtual time on ("advance 0" fires what is due now, the first poll at start)
//   answer <what>    the scripted stand-in's answer from now on (see ScriptedMediaRemote.cpp)
//   post <name>      the scripted stand-in posts that notice
// "ready" comes first on descriptor 3, once the entry point has set everything up and parked this thread.
#include <Dispatch/Dispatch.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <dlfcn.h>
#include <unistd.h>

namespace {

namespace dispatch = platform::dispatch;

constexpr int controlFd = 3;

using SetAnswer = bool (*)(const char*);
using Post = bool (*)(const char*);
SetAnswer setAnswer = nullptr;
Post post = nullptr;

void say(const char* text) { [[maybe_unused]] const auto written = ::write(controlFd, text, std::strlen(text)); }

bool perform(const std::string& command) {
    if (command.rfind("advance ", 0) == 0) {
        dispatch::VirtualTime::advance(std::chrono::milliseconds(std::stoll(command.substr(8))));
        return true;
    }
    if (command.rfind("answer ", 0) == 0) {
        return setAnswer != nullptr && setAnswer(command.substr(7).c_str());
    }
    if (command.rfind("post ", 0) == 0) {
        return post != nullptr && post(command.substr(5).c_str());
    }
    return false;
}

void serveControl() {
    std::string pending;
    char chunk[4096];
    for (;;) {
        const auto got = ::read(controlFd, chunk, sizeof chunk);
        if (got <= 0) {
            return;  // the test is done; standard input ends the process
        }
        pending.append(chunk, static_cast<std::size_t>(got));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const auto command = pending.substr(0, end);
            pending.erase(0, end + 1);
            const bool done = perform(command);
            // Whatever a notice set off (a request, its answer, a line) has run before the answer. Not after
            // setting an answer, which sets nothing off: waiting for idle fires what is due now, and the
            // first poll is due at start.
            if (command.rfind("post ", 0) == 0) {
                dispatch::VirtualTime::runUntilIdle();
            }
            say(done ? "ok\n" : "error\n");
        }
    }
}

template <class Function>
Function lookUp(void* library, const char* name) {
    void* symbol = ::dlsym(library, name);
    Function function = nullptr;
    std::memcpy(&function, &symbol, sizeof function);
    return function;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: StreamHost <library> [--scripted <stand-in>] [--control]\n", stderr);
        return 2;
    }
    bool control = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--control") == 0) {
            control = true;
        } else if (std::strcmp(argv[i], "--scripted") == 0 && i + 1 < argc) {
            void* scripted = ::dlopen(argv[++i], RTLD_NOW);
            if (scripted == nullptr) {
                std::fprintf(stderr, "StreamHost: %s\n", ::dlerror());
                return 2;
            }
            setAnswer = lookUp<SetAnswer>(scripted, "scriptedMediaRemoteSetAnswer");
            post = lookUp<Post>(scripted, "scriptedMediaRemotePost");
        } else {
            std::fprintf(stderr, "StreamHost: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    void* library = ::dlopen(argv[1], RTLD_NOW);
    if (library == nullptr) {
        std::fprintf(stderr, "StreamHost: %s\n", ::dlerror());
        return 2;
    }
    const auto stream = lookUp<void (*)()>(library, "qmnp_stream");
    if (stream == nullptr) {
        std::fputs("StreamHost: no qmnp_stream\n", stderr);
        return 2;
    }
    if (control) {
        dispatch::VirtualTime::enable();
        // Main-queue work runs only once the entry point parks this thread in the main loop.
        dispatch::Queue::main()->async([] {
            say("ready\n");
            std::thread(serveControl).detach();
        });
    }
    stream();
}
