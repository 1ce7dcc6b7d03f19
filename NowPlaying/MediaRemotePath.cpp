// The build sets BRUME_MEDIAREMOTE_PATH for each copy of the library it links.
#include "MediaRemotePath.hpp"

namespace brume::nowplaying {

const char* mediaRemotePath() noexcept { return BRUME_MEDIAREMOTE_PATH; }

}  // namespace brume::nowplaying
