// Saved plug-in states on arbitrary bytes, handed to a chain of the built-in gain, delay and a bypassed gain:
// the chain is either built (and then renders a block) or refused with a chain error, never a crash, and
// every instance is gone once the chain is.
#include <Hosting/AUChainError.hpp>
#include <Hosting/AUComponentCatalog.hpp>
#include <Hosting/PreparedAUChain.hpp>

#include <AudioToolbox/AudioToolbox.hpp>
#include <Dispatch/Queue.hpp>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace at = platform::audiotoolbox;

namespace {

brume::PreparedAUNode node(std::uint32_t subtype, bool bypassed, const std::vector<std::uint8_t>& state) {
    const brume::AUComponentDescriptor descriptor{at::componentType::effect, subtype,
                                                  at::componentManufacturer::standIn, at::effects::version, "Fuzz"};
    const auto made = brume::AUComponentCatalog().instantiate(descriptor);
    return {made.id(), made.descriptor(), made.audioUnit(), nullptr, bypassed, {}, state};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::vector<std::uint8_t> state(bytes, bytes + size);
    std::vector<brume::PreparedAUNode> nodes;
    nodes.push_back(node(at::componentSubType::gain, false, state));
    nodes.push_back(node(at::componentSubType::delay, false, state));
    nodes.push_back(node(at::componentSubType::gain, true, state));
    try {
        brume::PreparedAUChain chain(std::move(nodes), {48000, 2, false, brume::AudioSampleRepresentation::float32});
        std::vector<float> left(256, 0.25f), right(256, -0.25f);
        const float* input[] = {left.data(), right.data()};
        float* output[] = {left.data(), right.data()};
        if (chain.render(input, output, 256) != 0) {
            std::abort();
        }
    } catch (const brume::AUChainError& error) {
        using Case = brume::AUChainError::Case;
        if (error.kind() != Case::invalidAudioUnitState && error.kind() != Case::audioUnitStateTooLarge &&
            error.kind() != Case::audioUnit) {
            std::abort();
        }
    }
    // The teardown leaves one block on the main queue; serve it, as the engine's main loop would.
    platform::dispatch::Queue::main()->async([] { platform::dispatch::stopMainLoop(); });
    platform::dispatch::runMainLoop();
    if (at::test::liveInstances() != 0) {
        std::abort();
    }
    return 0;
}
