// AudioUnitEditorHosting: how the engine service drives the plug-in editor windows. The editor host of the
// hosting subsystem implements it.
#pragma once

#include <BrumeCore/AudioDirection.hpp>
#include <BrumeCore/UUID.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brume {

class LiveAudioUnitHandle;

class AudioUnitEditorHosting {
public:
    // A changed plug-in state at close: the route's direction, the node and the state bytes.
    using StateHandler = std::function<void(AudioDirection, UUID, std::vector<std::uint8_t>)>;
    // A failure, as text.
    using ErrorHandler = std::function<void(std::string)>;

    virtual ~AudioUnitEditorHosting() = default;

    // Closes every editor window. Any thread; returns at once, the work runs on the main thread.
    virtual void closeAll() = 0;
    // Opens, raises or replaces the editor of one node. Any thread; returns at once, the window appears
    // later on the main thread, and both handlers may be called from the main thread at any later time.
    virtual void open(std::shared_ptr<LiveAudioUnitHandle> handle, AudioDirection direction, UUID nodeID,
                      StateHandler stateHandler, ErrorHandler errorHandler) = 0;
};

}  // namespace brume
