// The now-playing library's one entry point, for the host process that calls it.
#pragma once

extern "C" {

// Turns the calling process into the now-playing streamer: one JSON line {"artwork": Base64 text or null} on
// standard output whenever the artwork of what plays changes (the first answer always), asking on every
// now-playing notice and every 5 seconds. Never returns: exits with status 0 when standard input ends or
// fails, and with status 1 after "MediaRemote unavailable" on standard error when the framework or one of
// its two operations is missing. Call it once, from the thread that may be parked for good.
[[noreturn]] void qmnp_stream(void);
}
