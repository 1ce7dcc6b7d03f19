// A small MPRIS media player for tests: owns "org.mpris.MediaPlayer2.<argv[1]>" on the session bus and
// publishes PlaybackStatus and Metadata on /org/mpris/MediaPlayer2, as a desktop player does.
//
// Commands on standard input, one a line, each answered "ok" on standard output once done (after "ready"
// at start, once the name is owned):
//   art <url>        sets "mpris:artUrl" and signals the change of Metadata
//   noart            removes "mpris:artUrl" and signals the change of Metadata
//   status <value>   sets PlaybackStatus ("Playing", "Paused", "Stopped") and signals the change
//   quit             gives up the bus name, answers, and ends
// The end of standard input ends the player too.
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <poll.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

namespace {

constexpr char path[] = "/org/mpris/MediaPlayer2";
constexpr char interface[] = "org.mpris.MediaPlayer2.Player";

struct Player {
    std::string status = "Playing";
    std::optional<std::string> artURL;
};

int getStatus(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* context, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", static_cast<Player*>(context)->status.c_str());
}

int getMetadata(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* context, sd_bus_error*) {
    const auto& player = *static_cast<Player*>(context);
    int r = sd_bus_message_open_container(reply, 'a', "{sv}");
    if (r >= 0) {
        r = sd_bus_message_append(reply, "{sv}", "mpris:trackid", "o", "/org/brume/test/track");
    }
    if (r >= 0) {
        r = sd_bus_message_append(reply, "{sv}", "xesam:title", "s", "Test track");
    }
    if (r >= 0 && player.artURL) {
        r = sd_bus_message_append(reply, "{sv}", "mpris:artUrl", "s", player.artURL->c_str());
    }
    return r < 0 ? r : sd_bus_message_close_container(reply);
}

const sd_bus_vtable vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("PlaybackStatus", "s", getStatus, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Metadata", "a{sv}", getMetadata, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END,
};

void fail(const char* what, int r) {
    std::fprintf(stderr, "test media player: %s: %s\n", what, std::strerror(-r));
    std::exit(2);
}

void answer() {
    std::fputs("ok\n", stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: TestMediaPlayer <name>\n", stderr);
        return 2;
    }
    const std::string name = std::string{"org.mpris.MediaPlayer2."} + argv[1];
    Player player;
    sd_bus* bus = nullptr;
    int r = sd_bus_open_user(&bus);
    if (r < 0) fail("session bus", r);
    r = sd_bus_add_object_vtable(bus, nullptr, path, interface, vtable, &player);
    if (r < 0) fail("object", r);
    r = sd_bus_request_name(bus, name.c_str(), 0);
    if (r < 0) fail("name", r);
    std::fputs("ready\n", stdout);
    std::fflush(stdout);

    std::string pending;
    for (;;) {
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r < 0) fail("process", r);
        pollfd fds[2] = {{0, POLLIN, 0}, {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) fail("poll", -errno);
        if (fds[0].revents == 0) {
            continue;
        }
        char chunk[1024];
        const auto got = ::read(0, chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        pending.append(chunk, static_cast<std::size_t>(got));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.rfind("art ", 0) == 0 || line == "noart") {
                player.artURL = line == "noart" ? std::nullopt : std::optional{line.substr(4)};
                r = sd_bus_emit_properties_changed(bus, path, interface, "Metadata", nullptr);
            } else if (line.rfind("status ", 0) == 0) {
                player.status = line.substr(7);
                r = sd_bus_emit_properties_changed(bus, path, interface, "PlaybackStatus", nullptr);
            } else if (line == "quit") {
                r = sd_bus_release_name(bus, name.c_str());
                if (r < 0) fail("release", r);
                answer();
                sd_bus_flush_close_unref(bus);
                return 0;
            } else {
                std::fprintf(stderr, "test media player: unknown command '%s'\n", line.c_str());
                return 2;
            }
            if (r < 0) fail("signal", r);
            r = sd_bus_flush(bus);
            if (r < 0) fail("flush", r);
            answer();
        }
    }
    sd_bus_flush_close_unref(bus);
    return 0;
}
