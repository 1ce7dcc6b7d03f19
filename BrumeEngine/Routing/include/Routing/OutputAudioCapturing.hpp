// OutputAudioCapturing: something that captures what an output device plays into a six-band analyser
// (the process tap with its private aggregate device, OutputAudioTap). The output meter holds one while
// the visualizer runs and reads the analyser's bands on its own queue.
#pragma once

#include <Routing/OutputSpectrum.hpp>

namespace brume {

class OutputAudioCapturing {
public:
    virtual ~OutputAudioCapturing() = default;

    // The analyser the captured audio goes into; its bands may be read from any thread.
    virtual const OutputSpectrum& spectrum() const noexcept = 0;
    // Ends the capture for good; nothing reaches the analyser afterwards. Safe to call repeatedly.
    virtual void stop() = 0;
};

}  // namespace brume
