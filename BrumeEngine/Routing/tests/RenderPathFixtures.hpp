// Shared by the render path's tests and benchmark: a chain that records what it was given, a device buffer
// list, and a shared transport attached over real region files without a driver.
#pragma once

#include <Routing/DriverMappedTransportControl.hpp>
#include <Routing/ProcessSharedAudioRegion.hpp>
#include <Routing/RouteChain.hpp>
#include <Routing/SharedAudioTransport.hpp>

#include <BrumeCore/SharedAudioLayout.hpp>

#include <HAL/Types.hpp>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace renderpath {

// Multiplies each plane in place by `gain` and answers `status`; keeps a copy of the first block it saw
// on each plane (allocated up front, so rendering stays real-time safe).
class ScriptedChain final : public brume::RouteChain {
public:
    explicit ScriptedChain(std::size_t channels) : seen(channels, std::vector<float>(4096, 0.0F)) {}

    std::uint32_t latencyFrames() const noexcept override { return 0; }
    void prepare() override {}
    platform::audiotoolbox::OSStatus render(std::span<const float* const> input, std::span<float* const> output,
                                            std::uint32_t frames) noexcept override {
        ++calls;
        lastFrames = frames;
        inPlace = input.size() == output.size();
        for (std::size_t c = 0; c < input.size() && c < output.size(); ++c) {
            inPlace = inPlace && input[c] == output[c];
            for (std::uint32_t i = 0; i < frames && c < seen.size(); ++i) {
                seen[c][i] = input[c][i];
            }
            for (std::uint32_t i = 0; i < frames; ++i) {
                output[c][i] = input[c][i] * gain;
            }
        }
        return status;
    }
    platform::audiotoolbox::AudioUnit audioUnit(const brume::UUID&) const override { return nullptr; }
    std::shared_ptr<platform::avfoundation::AUAudioUnit> auAudioUnit(const brume::UUID&) const override { return {}; }

    float gain = 1.0F;
    platform::audiotoolbox::OSStatus status = 0;
    int calls = 0;
    std::uint32_t lastFrames = 0;
    bool inPlace = false;
    std::vector<std::vector<float>> seen;
};

// One non-interleaved float32 buffer per channel, 4096 frames each, in a list the device would hand over.
class DeviceBuffers {
public:
    explicit DeviceBuffers(std::uint32_t channels, float fill = 0.0F)
        : planes_(channels, std::vector<float>(4096, fill)),
          words_((platform::hal::audioBufferListByteCount(channels) + 7) / 8, 0) {
        auto* list = rawList();
        list->mNumberBuffers = channels;
        for (std::uint32_t c = 0; c < channels; ++c) {
            list->mBuffers[c] = {1, 4096 * 4, planes_[c].data()};
        }
    }
    // The list as a device hands it over at the start of a cycle: every buffer its full size again.
    platform::hal::AudioBufferList* list() noexcept {
        auto* list = rawList();
        for (std::uint32_t c = 0; c < list->mNumberBuffers; ++c) {
            list->mBuffers[c].mDataByteSize = 4096 * 4;
        }
        return list;
    }
    // The list as the last render left it.
    platform::hal::AudioBufferList* rawList() noexcept {
        return reinterpret_cast<platform::hal::AudioBufferList*>(words_.data());
    }
    platform::hal::AudioBuffer& buffer(std::size_t c) noexcept { return rawList()->mBuffers[c]; }
    std::vector<float>& plane(std::size_t c) noexcept { return planes_[c]; }
    std::size_t channels() const noexcept { return planes_.size(); }

private:
    std::vector<std::vector<float>> planes_;
    std::vector<std::uint64_t> words_;
};

// A transport over two fresh region files, attached through a control that accepts.
struct AttachedTransport {
    explicit AttachedTransport(std::uint32_t channels) {
        const auto layout = brume::SharedAudioLayout::make(channels, 4096);
        input = brume::ProcessSharedAudioRegion::make(*layout, brume::AudioDirection::input);
        output = brume::ProcessSharedAudioRegion::make(*layout, brume::AudioDirection::output);
        if (!input || !output) {
            throw std::runtime_error("no region files");
        }
        transport = std::make_shared<brume::SharedAudioTransport>(*layout);
        transport->attach(input->region(), output->region(), std::make_shared<Accepting>());
    }

    struct Accepting final : brume::DriverMappedTransportControl {
        bool attachPair(const brume::MappedAudioRegion&, const brume::MappedAudioRegion&) override { return true; }
    };

    std::shared_ptr<brume::ProcessSharedAudioRegion> input;
    std::shared_ptr<brume::ProcessSharedAudioRegion> output;
    std::shared_ptr<brume::SharedAudioTransport> transport;
};

}  // namespace renderpath
