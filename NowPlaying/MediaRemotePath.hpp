// Where the now-playing framework is loaded from: the MediaRemote stand-in's path, fixed when the library
// is built.
#pragma once

namespace brume::nowplaying {

const char* mediaRemotePath() noexcept;

}  // namespace brume::nowplaying
