// AUComponentCatalog: the platform listing, component look-up and the two ways of instantiating.
#include <Hosting/AUComponentCatalog.hpp>

#include <AVFoundation/AVAudioUnit.hpp>
#include <AudioToolbox/AudioComponent.hpp>
#include <CoreFoundation/String.hpp>
#include <Dispatch/Queue.hpp>
#include <Dispatch/Semaphore.hpp>
#include <Foundation/Error.hpp>

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <variant>

namespace brume {

namespace at = platform::audiotoolbox;
namespace av = platform::avfoundation;
namespace cf = platform::cf;
namespace dispatch = platform::dispatch;

namespace {

// Status reported where the platform supplied none: a timeout, a completion with neither unit nor
// error, or a successful call that left the instance null.
constexpr std::int32_t parameterError = -50;
// A component with either of these flags takes the asynchronous route in instantiate(); both need
// not be set.
constexpr std::uint32_t asynchronousFlags = at::componentFlags::isV3AudioUnit |
                                            at::componentFlags::requiresAsyncInstantiation;

// The one gate for usable types: components() and systemComponents() filter by it, and
// instantiate() refuses whatever fails it.
bool isEffectType(std::uint32_t type) noexcept {
    return type == at::componentType::effect || type == at::componentType::musicEffect;
}

// Error codes arrive as 64 bits but the catalogue error carries 32. Clamping keeps the sign and
// avoids wrapping: 5000000000 becomes 2147483647 rather than an unrelated number.
std::int32_t clampedStatus(std::int64_t code) noexcept {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(code, std::numeric_limits<std::int32_t>::min(),
                                                                std::numeric_limits<std::int32_t>::max()));
}

// Drops a version-3 owner on the main thread, whose turn it is to release plug-in objects; from elsewhere
// the release is queued there.
void releaseOnMain(std::shared_ptr<av::AVAudioUnit> unit) {
    // An empty pointer is the usual case, since complete() passes one whenever its delivery
    // replaced nothing. Returning here avoids queuing a pointless block.
    if (!unit) {
        return;
    }
    if (dispatch::isMainThread()) {
        unit.reset();
        return;
    }
    // The reference is moved into the block, so this thread keeps none and the reset happens on
    // the main thread. The lambda is mutable because reset() changes its captured pointer.
    dispatch::Queue::main()->async([owner = std::move(unit)]() mutable { owner.reset(); });
}

// Carries one asynchronous instantiation from the completion handler back to the waiting caller. The handler
// holds a reference, so a completion that comes after the caller gave up still has somewhere to go; from
// then on whatever it delivers is released on the main thread rather than on the completion's thread.
struct AVAudioUnitInstantiation {
    // Starts at zero, so the caller's wait blocks until complete() signals.
    dispatch::Semaphore semaphore{0};
    // Guards audioUnit, error and abandoned, which the completion handler and the waiting caller
    // may touch from different threads.
    std::mutex lock;
    std::shared_ptr<av::AVAudioUnit> audioUnit;
    platform::foundation::ErrorRef error;
    // Set by take() as well as abandon(): it means that nobody will read the fields again, not
    // just that the wait timed out.
    bool abandoned = false;

    void complete(std::shared_ptr<av::AVAudioUnit> unit, platform::foundation::ErrorRef delivered) {
        // Declared outside the locked block so that the displaced unit is released after the lock
        // is dropped; its teardown never runs under the mutex.
        std::shared_ptr<av::AVAudioUnit> late;
        {
            const std::lock_guard guard{lock};
            if (abandoned) {
                late = std::move(unit);
            } else {
                // A second completion replaces the first, whose owner goes the late way.
                late = std::exchange(audioUnit, std::move(unit));
                error = std::move(delivered);
            }
        }
        releaseOnMain(std::move(late));
        // Signalled last, after the result is stored, so a caller woken by it finds the fields
        // filled.
        semaphore.signal();
    }

    // The caller stops waiting; what has arrived by now is its own to drop.
    std::shared_ptr<av::AVAudioUnit> abandon() {
        // A completion can slip in between the timeout and this lock. Under the lock it falls on
        // one side or the other: stored already and returned here, or arriving later and released
        // by complete().
        const std::lock_guard guard{lock};
        abandoned = true;
        return std::move(audioUnit);
    }

    // Called once the wait has succeeded. Marking the carrier abandoned here makes complete()
    // release a repeated delivery instead of storing it in fields that are no longer read.
    std::pair<std::shared_ptr<av::AVAudioUnit>, platform::foundation::ErrorRef> take() {
        const std::lock_guard guard{lock};
        abandoned = true;
        return {std::move(audioUnit), std::move(error)};
    }
};

}  // namespace

// Builds a fixed catalogue from the given descriptors instead of the platform listing. Identity
// leaves out the version, so two versions of one component count as duplicates and the constructor
// throws.
AUComponentCatalog::AUComponentCatalog(const std::vector<AUComponentDescriptor>& descriptors)
    : systemCatalog_(false) {
    std::unordered_set<AUComponentIdentity> seen;
    entries_.reserve(descriptors.size());
    for (const auto& descriptor : descriptors) {
        if (!seen.insert(descriptor.identity()).second) {
            throw AUComponentCatalogError::duplicateDescriptor(descriptor.identity());
        }
        // A component that is not found is stored as null and is not an error at this point;
        // instantiate() searches again when the entry is used.
        entries_.emplace_back(descriptor, findComponent(descriptor.type(), descriptor.subtype(),
                                                        descriptor.manufacturer(), descriptor.version()));
    }
}

// Orders by type, then subtype, then manufacturer, comparing a later field only when the earlier
// ones are equal: (1, 9, 9) comes before (2, 1, 1). Version and name play no part.
bool AUComponentCatalog::identityOrder(const AUComponentDescriptor& first,
                                       const AUComponentDescriptor& second) noexcept {
    if (first.type() != second.type()) {
        return first.type() < second.type();
    }
    if (first.subtype() != second.subtype()) {
        return first.subtype() < second.subtype();
    }
    return first.manufacturer() < second.manufacturer();
}

// Throws only for an enum value that is neither of the two routes, such as one cast from an
// unknown number.
void AUComponentCatalog::validateDirection(AudioDirection direction) {
    if (direction != AudioDirection::input && direction != AudioDirection::output) {
        throw AUComponentCatalogError::unsupportedDirection(direction);
    }
}

// Direction and channel count are checked but do not narrow the result: every accepted pair gets
// the same list. The count must lie in 1 to 32, so 0 and 33 both throw.
std::vector<AUComponentDescriptor> AUComponentCatalog::components(AudioDirection direction,
                                                                  std::uint32_t channels) const {
    validateDirection(direction);
    if (channels < 1 || channels > 32) {
        throw AUComponentCatalogError::unsupportedFormat();
    }
    if (systemCatalog_) {
        return systemComponents();
    }
    std::vector<AUComponentDescriptor> result;
    // The constructor takes descriptors of any type, so those that are not effects are left out
    // here.
    for (const auto& entry : entries_) {
        if (isEffectType(entry.descriptor().type())) {
            result.push_back(entry.descriptor());
        }
    }
    std::stable_sort(result.begin(), result.end(), identityOrder);
    return result;
}

std::vector<AUComponentDescriptor> AUComponentCatalog::systemComponents() {
    // AudioComponentFindNext treats zero fields as wildcards, so this description matches every
    // component and the type filter is applied inside the loop.
    const at::AudioComponentDescription everything{0, 0, 0, 0, 0};
    std::unordered_set<AUComponentIdentity> seen;
    std::vector<AUComponentDescriptor> result;
    at::AudioComponent component = nullptr;
    // Each call continues from the component found before, and null ends the walk. The limit
    // bounds the loop should the platform never return null; components past it are not listed.
    for (std::size_t visited = 0; visited < walkLimit; ++visited) {
        component = at::AudioComponentFindNext(component, &everything);
        if (component == nullptr) {
            break;
        }
        at::AudioComponentDescription description{};
        if (at::AudioComponentGetDescription(component, &description) != 0 ||
            !isEffectType(description.componentType)) {
            continue;
        }
        // The first of an identity in the platform's order is the one listed, whatever its version.
        const AUComponentIdentity identity{description.componentType, description.componentSubType,
                                           description.componentManufacturer};
        if (!seen.insert(identity).second) {
            continue;
        }
        // An unreadable version does not hide the component; it is listed with version 0.
        std::uint32_t version = 0;
        if (at::AudioComponentGetVersion(component, &version) != 0) {
            version = 0;
        }
        // Stays as the name when the platform gives none.
        std::string name = "Audio Unit";
        cf::StringRef copied = nullptr;
        if (at::AudioComponentCopyName(component, &copied) == 0 && copied != nullptr) {
            name = cf::stringGetUTF8(copied);
        }
        // A Copy function hands its caller a reference to release. The text is already in a
        // std::string by now, so name does not depend on it.
        cf::release(copied);
        // A descriptor cannot hold a zero code; the identity stays marked as seen.
        if (identity.subtype() == 0 || identity.manufacturer() == 0) {
            continue;
        }
        result.emplace_back(identity.type(), identity.subtype(), identity.manufacturer(), version, std::move(name));
    }
    std::stable_sort(result.begin(), result.end(), identityOrder);
    return result;
}

// Finds the component with exactly this version, or null when there is none within walkLimit
// candidates. The platform search cannot filter by version, so each match is examined in turn.
at::AudioComponent AUComponentCatalog::findComponent(std::uint32_t type, std::uint32_t subtype,
                                                     std::uint32_t manufacturer, std::uint32_t version) {
    const at::AudioComponentDescription search{type, subtype, manufacturer, 0, 0};
    at::AudioComponent candidate = nullptr;
    for (std::size_t examined = 0; examined < walkLimit; ++examined) {
        candidate = at::AudioComponentFindNext(candidate, &search);
        if (candidate == nullptr) {
            return nullptr;
        }
        at::AudioComponentDescription description{};
        std::uint32_t candidateVersion = 0;
        // The codes are compared again because a zero in the search acts as a wildcard: with
        // subtype 0 the platform would offer any subtype, and this test turns those away. A
        // candidate whose description or version cannot be read is passed over.
        if (at::AudioComponentGetDescription(candidate, &description) == 0 && description.componentType == type &&
            description.componentSubType == subtype && description.componentManufacturer == manufacturer &&
            at::AudioComponentGetVersion(candidate, &candidateVersion) == 0 && candidateVersion == version) {
            return candidate;
        }
    }
    return nullptr;
}

// Resolves the descriptor to a component, then picks the route by the component's flags. Every
// failure leaves as an AUComponentCatalogError: componentNotFound when nothing matches,
// componentInstantiation when the platform refuses.
PreparedAUNode AUComponentCatalog::instantiate(const AUComponentDescriptor& descriptor) const {
    if (!isEffectType(descriptor.type())) {
        throw AUComponentCatalogError::componentNotFound(descriptor.identity());
    }
    at::AudioComponent component = nullptr;
    if (systemCatalog_) {
        component = findComponent(descriptor.type(), descriptor.subtype(), descriptor.manufacturer(),
                                  descriptor.version());
    } else {
        // A fixed catalogue instantiates only what it lists. The match uses descriptor equality,
        // not the looser identity used to detect duplicates.
        const auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& candidate) {
            return candidate.descriptor() == descriptor;
        });
        if (entry == entries_.end()) {
            throw AUComponentCatalogError::componentNotFound(descriptor.identity());
        }
        // Searching again when the stored component is null lets one that was registered after the
        // catalogue was built still be found.
        component = entry->component() != nullptr
                        ? entry->component()
                        : findComponent(descriptor.type(), descriptor.subtype(), descriptor.manufacturer(),
                                        descriptor.version());
    }
    if (component == nullptr) {
        throw AUComponentCatalogError::componentNotFound(descriptor.identity());
    }
    // The flags are read from the component itself, because the descriptor's codes and version do
    // not say how it must be instantiated.
    at::AudioComponentDescription description{};
    if (const auto status = at::AudioComponentGetDescription(component, &description); status != 0) {
        throw AUComponentCatalogError::componentInstantiation(status);
    }
    if ((description.componentFlags & asynchronousFlags) != 0) {
        return instantiateAsynchronously(descriptor);
    }
    return instantiateOnMainThread(descriptor);
}

// Turns the callback into a blocking call: the handler fills the shared carrier and signals, while
// this thread waits up to instantiationTimeout. The handler's own reference keeps the carrier
// alive if this function leaves first.
PreparedAUNode AUComponentCatalog::instantiateAsynchronously(const AUComponentDescriptor& descriptor) {
    auto carrier = std::make_shared<AVAudioUnitInstantiation>();
    const at::AudioComponentDescription description{descriptor.type(), descriptor.subtype(),
                                                    descriptor.manufacturer(), 0, 0};
    av::AVAudioUnit::instantiate(description, av::instantiationOptions::loadInProcess,
                                 [carrier](std::shared_ptr<av::AVAudioUnit> unit,
                                           platform::foundation::ErrorRef error) {
                                     carrier->complete(std::move(unit), std::move(error));
                                 });
    if (!carrier->semaphore.wait(dispatch::Time::now() + instantiationTimeout)) {
        // Whatever arrived between the timeout and the abandon is handed to the main thread for
        // release before the throw.
        releaseOnMain(carrier->abandon());
        throw AUComponentCatalogError::componentInstantiation(parameterError);
    }
    auto [unit, error] = carrier->take();
    if (unit) {
        // A unit that came with an error is still a unit.
        const auto instance = unit->audioUnit();
        // The raw instance was read before this call because argument evaluation order is
        // unspecified, and unit might be moved from first. The new id, the false bypass and the
        // empty parameters and state are neutral values; makeChain() substitutes the configured
        // ones.
        return PreparedAUNode(UUID(), descriptor, instance, std::move(unit), false, {}, std::nullopt);
    }
    if (error) {
        throw AUComponentCatalogError::componentInstantiation(clampedStatus(error->code()));
    }
    throw AUComponentCatalogError::componentInstantiation(parameterError);
}

// Does the look-up and the creation in one block on the main thread, and blocks the caller until
// it has finished. The component is looked up afresh, so it may have gone since instantiate()
// found it; that gives componentNotFound.
PreparedAUNode AUComponentCatalog::instantiateOnMainThread(const AUComponentDescriptor& descriptor) {
    // Errors cross the hop as values: nothing is thrown through the main queue.
    const auto make = [&]() -> std::variant<at::AudioUnit, AUComponentCatalogError> {
        const auto component = findComponent(descriptor.type(), descriptor.subtype(), descriptor.manufacturer(),
                                              descriptor.version());
        if (component == nullptr) {
            return AUComponentCatalogError::componentNotFound(descriptor.identity());
        }
        at::AudioUnit instance = nullptr;
        if (const auto status = at::AudioComponentInstanceNew(component, &instance); status != 0) {
            return AUComponentCatalogError::componentInstantiation(status);
        }
        // A zero status alone is not taken as success; a null instance is reported as a failure
        // too.
        if (instance == nullptr) {
            return AUComponentCatalogError::componentInstantiation(parameterError);
        }
        return instance;
    };
    // A synchronous hop from the main thread onto its own queue would deadlock, so there the block
    // is called directly.
    auto made = dispatch::isMainThread() ? make() : dispatch::Queue::main()->sync(make);
    if (auto* failure = std::get_if<AUComponentCatalogError>(&made)) {
        throw std::move(*failure);
    }
    // The null owner marks a unit that no AVAudioUnit holds, so whoever takes the node must
    // dispose the raw instance explicitly, as disposeOnMainThread() does.
    return PreparedAUNode(UUID(), descriptor, std::get<at::AudioUnit>(made), nullptr, false, {}, std::nullopt);
}

}  // namespace brume
