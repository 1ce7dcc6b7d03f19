// Until the hosting side's live editor host is composed here, an editor request is answered with an error
// event and there are no windows to close.
#include "EngineEditorHost.hpp"

#include <Dispatch/Queue.hpp>

namespace brume {

namespace {

class NoEditorHost final : public AudioUnitEditorHosting {
public:
    void closeAll() override {}
    void open(std::shared_ptr<LiveAudioUnitHandle>, AudioDirection, UUID, StateHandler,
              ErrorHandler errorHandler) override {
        platform::dispatch::Queue::main()->async(
            [errorHandler] { errorHandler("Plug-in editors are not available in this engine."); });
    }
};

}  // namespace

std::shared_ptr<AudioUnitEditorHosting> makeEngineEditorHost() { return std::make_shared<NoEditorHost>(); }

}  // namespace brume
