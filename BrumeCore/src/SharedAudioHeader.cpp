// Formatting, validating and the output-control store of a region header.
#include <BrumeCore/SharedAudioHeader.hpp>

#include <cstring>

namespace brume {

// Wraps storage that already exists. It neither formats the region nor sets owned_, so the caller
// keeps the storage alive for as long as the header is used.
SharedAudioHeader::SharedAudioHeader(SharedAudioHeaderStorage* region) noexcept
    : region_(region),
      readPosition_(SharedAudioCounter::view(&region->readPosition)),
      writePosition_(SharedAudioCounter::view(&region->writePosition)),
      operationState_(SharedAudioCounter::view(&region->operationState)),
      outputControlStateStorage_(SharedAudioCounter::view(&region->outputControlState)),
      outputControlGeneration_(SharedAudioCounter::view(&region->outputControlGeneration)) {}

SharedAudioHeader::SharedAudioHeader(const SharedAudioLayout& layout, AudioDirection direction)
    : SharedAudioHeader(new SharedAudioHeaderStorage{}) {
    // The delegated constructor has only stored the raw pointer. Ownership passes to owned_ here,
    // before the fields are filled in.
    owned_.reset(region_);
    format(region_, layout, direction);
}

void SharedAudioHeader::format(SharedAudioHeaderStorage* region, const SharedAudioLayout& layout,
                               AudioDirection direction) noexcept {
    // Magic and schema go in as one 64-bit store, so a peer never sees one without the other.
    const std::uint32_t identity[2] = {expectedMagic, expectedSchema};
    std::uint64_t identityWord = 0;
    std::memcpy(&identityWord, identity, sizeof identityWord);
    std::memcpy(&region->magic, &identityWord, sizeof identityWord);
    region->direction = sharedHeaderIndex(direction);
    region->channels = layout.channels();
    region->framesPerBlock = layout.framesPerBlock();
    region->capacity = SharedAudioLayout::ringFrameCapacity;
    region->readPosition = 0;
    region->writePosition = 0;
    region->operationState = 0;
    region->outputControlState = static_cast<std::int64_t>(SharedOutputControlState::initialWord);
    region->outputControlGeneration = 0;
}

// Compares the same identity, direction and layout fields that format writes, so a field added
// there needs its check here too.
bool SharedAudioHeader::validate(const SharedAudioLayout& layout, AudioDirection direction) const noexcept {
    if (region_->magic != expectedMagic || region_->schema != expectedSchema ||
        region_->direction != sharedHeaderIndex(direction) || region_->channels != layout.channels() ||
        region_->framesPerBlock != layout.framesPerBlock() ||
        region_->capacity != SharedAudioLayout::ringFrameCapacity) {
        return false;
    }
    const std::uint64_t read = readPosition_.load();
    const std::uint64_t written = writePosition_.load();
    // The subtraction is unsigned, so one comparison covers two cases. Positions 900 and 1000 give
    // 100 frames in use, while a read position of 5 ahead of a write position of 3 wraps to a huge
    // number and fails. A completely full ring still passes.
    return written - read <= SharedAudioLayout::ringFrameCapacity;
}

std::uint64_t SharedAudioHeader::storeOutputControls(const SharedOutputControlState& state,
                                                     bool advanceGeneration) noexcept {
    // The whole control state is packed into one 64-bit word, so a single swap replaces all of it
    // and no reader sees a mix of old and new controls.
    const std::uint64_t word = SharedOutputControlState::encode(state);
    std::uint64_t current = outputControlStateStorage_.load();
    for (int attempt = 0; attempt < storeAttempts; ++attempt) {
        if (outputControlStateStorage_.compareAndSwap(current, word)) {
            break;
        }
    }
    // Without advanceGeneration the counter moves by 0, which keeps its value and still yields a
    // result to return.
    return outputControlGeneration_.advance(advanceGeneration ? 1 : 0);
}

}  // namespace brume
