// PreparedAUChain: validation, preparation, the zero-copy render, the look-ups and the teardown.
#include <Hosting/PreparedAUChain.hpp>

#include <Hosting/AudioUnitTeardownPlan.hpp>

#include <BrumeCore/ProcessingRates.hpp>

#include <AudioServerPlugIn/Types.hpp>
#include <AudioToolbox/AudioUnit.hpp>
#include <CoreFoundation/Data.hpp>
#include <CoreFoundation/Dictionary.hpp>
#include <CoreFoundation/PropertyList.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace brume {

namespace at = platform::audiotoolbox;
namespace cf = platform::cf;
using at::OSStatus;

namespace {

// What render and inputCallback return when their own checks fail, as opposed to a status that
// comes from a unit.
constexpr OSStatus parameterError = -50;
// Upper bound for validate and, again, for the context that inputCallback receives.
constexpr std::uint32_t largestChannelCount = 32;

// A saved state read as a dictionary; none when the bytes are not a property list with a dictionary root.
cf::Retained<cf::PropertyListRef> readState(const PreparedAUNode::State& bytes) {
    const auto data = cf::Retained<cf::DataRef>::adopt(
        cf::dataCreate(bytes.data(), static_cast<cf::Index>(bytes.size())));
    if (!data) {
        return {};
    }
    auto list = cf::Retained<cf::PropertyListRef>::adopt(cf::propertyListCreateWithData(data.get()));
    if (cf::getTypeID(list.get()) != cf::dictionaryGetTypeID()) {
        return {};
    }
    return list;
}

// Describes 32-bit float samples with one buffer per channel. Since the format is not interleaved,
// the 4 bytes per frame and per packet count a single channel, whatever the channel count is.
at::AudioStreamBasicDescription streamDescription(const AudioStreamFormat& format) {
    namespace flags = platform::audioserverplugin::formatFlags;
    return {format.sampleRate(),
            platform::audioserverplugin::linearPCMFormat,
            flags::isFloat | flags::isPacked | flags::isNonInterleaved,
            4,
            1,
            4,
            format.channels(),
            32,
            0};
}

template <class T>
OSStatus setProperty(at::AudioUnit unit, at::AudioUnitPropertyID id, at::AudioUnitScope scope, const T& value) {
    // Passes the address and size of the value itself. For a property list that means the address
    // of the reference, so T has to be the reference type and not a wrapper around it.
    return at::AudioUnitSetProperty(unit, id, scope, 0, &value, sizeof value);
}

void check(OSStatus status) {
    if (status != 0) {
        throw AUChainError::audioUnit(status);
    }
}

// The running total with this unit's latency, read once the unit is initialised (a unit cannot know its
// latency before). Unreadable, negative and non-finite answers add nothing; the total saturates.
std::uint32_t withLatency(std::uint32_t total, at::AudioUnit unit, double sampleRate) {
    double seconds = 0;
    std::uint32_t size = sizeof seconds;
    if (at::AudioUnitGetProperty(unit, at::unitProperty::latency, at::unitScope::global, 0, &seconds, &size) != 0 ||
        size != sizeof seconds || !std::isfinite(seconds) || seconds < 0) {
        return total;
    }
    constexpr double largest = std::numeric_limits<std::uint32_t>::max();
    const double product = seconds * sampleRate;
    // Limited before the cast, because converting a double that is out of range to an integer is
    // undefined. Part frames round up: 0.0101 s at 44100 Hz is 445.41 frames and counts as 446, so
    // a total of 100 becomes 546.
    const auto frames = static_cast<std::uint64_t>(std::ceil(product < largest ? product : largest));
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{total} + frames, largest));
}

}  // namespace

// What validation hands on to preparation: each node's state, read once.
struct PreparedAUChain::Preparation {
    // One entry per node, empty for a node without a saved state, so an index into nodes_ is valid
    // here too.
    std::vector<cf::Retained<cf::PropertyListRef>> states;
};

// Checks everything before the first unit is changed, then prepares the units in order. If either
// step throws, the nodes are released before the exception goes on, because the destructor does
// not run for an object whose constructor failed.
PreparedAUChain::PreparedAUChain(std::vector<PreparedAUNode> nodes, AudioStreamFormat format)
    : nodes_(std::move(nodes)), format_(format) {
    Preparation preparation;
    try {
        validate(preparation);
        prepareUnits(preparation);
    } catch (...) {
        // prepareUnits has already released what it made; validation made nothing.
        if (!nodes_.empty()) {
            releaseAll({});
        }
        throw;
    }
}

PreparedAUChain::~PreparedAUChain() {
    std::vector<at::AudioUnit> everyUnit;
    everyUnit.reserve(nodes_.size());
    for (const auto& node : nodes_) {
        everyUnit.push_back(node.audioUnit());
    }
    releaseAll(std::move(everyUnit));
}

// Checks counts, format, parameter IDs and saved states without touching a unit. The parsed states
// are kept in preparation, so restoreSettings need not parse the bytes a second time.
void PreparedAUChain::validate(Preparation& preparation) const {
    if (nodes_.size() > maximumNodes) {
        throw AUChainError::tooManyNodes(
            static_cast<std::uint32_t>(std::min<std::size_t>(nodes_.size(), std::numeric_limits<std::uint32_t>::max())));
    }
    if (!ProcessingRates::contains(format_.sampleRate()) || format_.channels() < 1 ||
        format_.channels() > largestChannelCount || format_.interleaved() ||
        format_.sampleRepresentation() != AudioSampleRepresentation::float32) {
        throw AUChainError::invalidFormat();
    }
    preparation.states.reserve(nodes_.size());
    for (const auto& node : nodes_) {
        if (node.parameters().size() > maximumParameters) {
            throw AUChainError::tooManyParameters(static_cast<std::uint32_t>(node.parameters().size()));
        }
        for (const auto& [id, value] : node.parameters()) {
            // Parameter IDs are stored wider than the 32 bits Audio Units use. Without this check
            // the later cast would wrap, and 4294967296 would silently address parameter 0.
            if (id > std::numeric_limits<std::uint32_t>::max()) {
                throw AUChainError::unsupportedParameter(id);
            }
        }
        cf::Retained<cf::PropertyListRef> state;
        if (const auto& bytes = node.audioUnitState()) {
            if (bytes->size() > maximumStateBytes) {
                throw AUChainError::audioUnitStateTooLarge();
            }
            state = readState(*bytes);
            if (!state) {
                throw AUChainError::invalidAudioUnitState();
            }
        }
        preparation.states.push_back(std::move(state));
    }
}

// Prepares the nodes in chain order. scratchSets_, contexts_ and preparedUnits_ get entries for
// active nodes only and share one index, while editorRefused_ has an entry for every node. With
// the second of three nodes bypassed, the third node has index 1 in the first group and 2 in the
// last.
void PreparedAUChain::prepareUnits(Preparation& preparation) {
    std::vector<at::AudioUnit> initialized;
    try {
        scratchSets_.reserve(nodes_.size());
        contexts_.reserve(nodes_.size());
        preparedUnits_.reserve(nodes_.size());
        editorRefused_.assign(nodes_.size(), false);
        for (std::size_t index = 0; index < nodes_.size(); ++index) {
            const auto& node = nodes_[index];
            if (node.bypassed()) {
                // Not initialised, but its live unit may reach the editor, which must see the saved settings;
                // one that cannot take them never fails the chain and is kept from the editor instead.
                editorRefused_[index] = restoreSettings(node, preparation, index) != 0;
                continue;
            }
            prepareUnit(node, preparation, index, initialized);
        }
    } catch (...) {
        releaseAll(std::move(initialized));
        throw;
    }
}

void PreparedAUChain::prepareUnit(const PreparedAUNode& node, const Preparation& preparation, std::size_t index,
                                  std::vector<at::AudioUnit>& initialized) {
    namespace property = at::unitProperty;
    namespace scope = at::unitScope;
    const auto unit = node.audioUnit();
    const auto description = streamDescription(format_);
    // The stream format has to be set before the unit is initialised, as does the maximum slice
    // size below.
    check(setProperty(unit, property::streamFormat, scope::input, description));
    check(setProperty(unit, property::streamFormat, scope::output, description));
    scratchSets_.emplace_back(format_.channels());
    // Each context has its own heap allocation, so the raw address given to the unit stays valid
    // when the vector changes. It must outlive the unit's use of the callback.
    contexts_.push_back(std::make_shared<AUInputRenderContext>());
    const at::AURenderCallbackStruct callback{&PreparedAUChain::inputCallback, contexts_.back().get()};
    check(setProperty(unit, property::setRenderCallback, scope::input, callback));
    check(restoreSettings(node, preparation, index));
    check(setProperty(unit, property::maximumFramesPerSlice, scope::global, maximumFrames));
    check(at::AudioUnitInitialize(unit));
    // Recorded right after success, so that a failure in a later unit has this one torn down as
    // initialised.
    initialized.push_back(unit);
    preparedUnits_.push_back(unit);
    latencyFrames_ = withLatency(latencyFrames_, unit, format_.sampleRate());
}

// Applies the saved state and then the separate parameter values, which therefore win over the
// same parameters in the state. It returns the first failing status: prepareUnit turns that into
// an exception, while a bypassed node is just kept from the editor.
OSStatus PreparedAUChain::restoreSettings(const PreparedAUNode& node, const Preparation& preparation,
                                          std::size_t index) const {
    namespace property = at::unitProperty;
    const auto unit = node.audioUnit();
    if (const auto& state = preparation.states[index]) {
        const cf::PropertyListRef dictionary = state.get();
        // Restoring as from a document is tried first. A unit that refuses it gets the same
        // dictionary through the general class-info property, and only a failure of both counts.
        if (setProperty(unit, property::classInfoFromDocument, at::unitScope::global, dictionary) != 0) {
            if (const auto status = setProperty(unit, property::classInfo, at::unitScope::global, dictionary);
                status != 0) {
                return status;
            }
        }
    }
    for (const auto& [id, value] : node.parameters()) {
        if (const auto status = at::AudioUnitSetParameter(unit, static_cast<at::AudioUnitParameterID>(id),
                                                          at::unitScope::global, 0, value, 0);
            status != 0) {
            return status;
        }
    }
    return 0;
}

// Shared by the destructor and both failure paths. Nodes with an AVAudioUnit hand over that owner,
// the others their raw unit, so no instance is listed in both groups.
void PreparedAUChain::releaseAll(std::vector<at::AudioUnit> initialized) {
    std::vector<at::AudioUnit> instances;
    std::vector<std::shared_ptr<platform::avfoundation::AVAudioUnit>> owners;
    for (const auto& node : nodes_) {
        if (node.avAudioUnit()) {
            owners.push_back(node.avAudioUnit());
        } else {
            instances.push_back(node.audioUnit());
        }
    }
    const auto plan = AudioUnitTeardownPlan::create(std::move(initialized), std::move(instances), std::move(owners));
    // The plan holds the last references to the version-3 owners, so they go on the main thread.
    nodes_.clear();
    preparedUnits_.clear();
    plan->performOnMainThread();
    // The units were given raw pointers to these contexts, so the contexts are dropped only after
    // the teardown plan has been carried out.
    scratchSets_.clear();
    contexts_.clear();
}

// Runs one block through the active units in order, each reading the planes the stage before it
// filled. With no active unit the input is copied straight to the output. A failure returns at
// once and leaves the output planes unwritten by this function.
OSStatus PreparedAUChain::render(std::span<const float* const> input, std::span<float* const> output,
                                 std::uint32_t frames) noexcept {
    const std::uint32_t channels = format_.channels();
    if (frames == 0 || frames > maximumFrames || input.size() < channels || output.size() < channels) {
        return parameterError;
    }
    const auto next = nextSampleTimeFrames_.load(std::memory_order_relaxed);
    const auto sampleTime = static_cast<double>(next);
    lastRenderSampleTime_.store(sampleTime, std::memory_order_relaxed);
    // Advanced before any unit runs, so a failed block still uses up its time. From 0, two blocks
    // of 512 frames get the sample times 0 and 512, and the third would start at 1024.
    nextSampleTimeFrames_.store(next + frames, std::memory_order_relaxed);

    const std::uint32_t bytes = frames * static_cast<std::uint32_t>(sizeof(float));
    // Every unit of the block gets the same sample time.
    at::AudioTimeStamp stamp{};
    stamp.mSampleTime = sampleTime;
    stamp.mFlags = at::timeStampFlags::sampleTimeValid;
    const float* const* current = input.data();
    for (std::size_t k = 0; k < preparedUnits_.size(); ++k) {
        auto& context = *contexts_[k];
        // Set just before the unit is rendered, because the unit pulls its input through
        // inputCallback during AudioUnitRender and finds the current block here.
        context.input = current;
        context.channels = channels;
        context.frames = frames;
        at::AudioUnitRenderActionFlags flags = 0;
        const auto& set = scratchSets_[k];
        auto* list = set.audioBufferList();
        // Every block starts from the unit's own planes, whatever a unit did with the pointers last time.
        for (std::uint32_t c = 0; c < channels; ++c) {
            list->mBuffers[c].mData = set.buffers()[c];
            list->mBuffers[c].mDataByteSize = bytes;
        }
        if (const auto status = at::AudioUnitRender(preparedUnits_[k], &flags, &stamp, 0, frames, list);
            status != 0) {
            renderErrorCounter_.advance(1);
            return status;
        }
        // A unit may answer with memory of its own: the block is taken into its planes, which the next
        // stage reads, or counts as failed when that memory cannot hold it.
        for (std::uint32_t c = 0; c < channels; ++c) {
            const auto& buffer = list->mBuffers[c];
            if (buffer.mData == set.buffers()[c]) {
                continue;
            }
            if (buffer.mData == nullptr || buffer.mDataByteSize < bytes) {
                renderErrorCounter_.advance(1);
                return parameterError;
            }
            // memmove, because memory supplied by a unit might overlap the chain's own planes.
            std::memmove(set.buffers()[c], buffer.mData, bytes);
        }
        // This unit's planes become the input of the next one, or the source of the final copy
        // after the last.
        current = set.pointers();
    }
    for (std::uint32_t c = 0; c < channels; ++c) {
        // A caller may render in place; a plane that is already where it belongs is not copied.
        if (output[c] != current[c]) {
            std::memmove(output[c], current[c], bytes);
        }
    }
    return 0;
}

// Called by a unit that wants its input. It copies no samples: it points the unit's buffers at the
// planes that render recorded in the context.
OSStatus PreparedAUChain::inputCallback(void* context, at::AudioUnitRenderActionFlags*, const at::AudioTimeStamp*,
                                        std::uint32_t, std::uint32_t frames, at::AudioBufferList* data) {
    const auto* input = static_cast<const AUInputRenderContext*>(context);
    if (input == nullptr || input->input == nullptr || data == nullptr) {
        return parameterError;
    }
    // The unit must ask for exactly the block being rendered, with one buffer per channel. A
    // partial pull is refused, since the context keeps no read position within the block.
    if (input->channels < 1 || input->channels > largestChannelCount || frames != input->frames ||
        frames > maximumFrames || data->mNumberBuffers != input->channels) {
        return parameterError;
    }
    for (std::uint32_t c = 0; c < input->channels; ++c) {
        // The previous stage's plane itself: the unit reads it in place.
        data->mBuffers[c] = {1, frames * static_cast<std::uint32_t>(sizeof(float)), const_cast<float*>(input->input[c])};
    }
    return 0;
}

// Gives null for an unknown node and for a bypassed one whose settings could not be restored. The
// unit returned is not owned by the caller and stays under the chain's control.
at::AudioUnit PreparedAUChain::audioUnit(const UUID& node) const {
    for (std::size_t index = 0; index < nodes_.size(); ++index) {
        if (nodes_[index].id() == node) {
            return editorRefused_[index] ? nullptr : nodes_[index].audioUnit();
        }
    }
    return nullptr;
}

std::shared_ptr<platform::avfoundation::AUAudioUnit> PreparedAUChain::auAudioUnit(const UUID& node) const {
    for (std::size_t index = 0; index < nodes_.size(); ++index) {
        if (nodes_[index].id() == node) {
            // A node without an AVAudioUnit has no such object to offer, although audioUnit() can
            // still return its unit.
            if (editorRefused_[index] || !nodes_[index].avAudioUnit()) {
                return nullptr;
            }
            return nodes_[index].avAudioUnit()->auAudioUnit();
        }
    }
    return nullptr;
}

}  // namespace brume
