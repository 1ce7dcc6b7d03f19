// The standard-input side of the streamer: the input carries nothing the streamer reads, only its end.
#pragma once

namespace brume::nowplaying {

// Reads once from `fd` (up to 256 bytes, ignored) when it is ready. False when the input has ended or a read
// failed, so the process ends. A read interrupted by a signal is tried again at once, and one that finds
// nothing ready after all (a non-blocking descriptor another reader emptied) waits for the next readiness:
// neither is the end of the input.
bool consumeStandardInput(int fd);

}  // namespace brume::nowplaying
