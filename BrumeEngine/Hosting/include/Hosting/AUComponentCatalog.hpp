// AUComponentCatalog: which Audio Unit effects are installed (the list the control service sends), and how
// one of them becomes a live instance for a route's chain. Only effects ('aufx') and music effects ('aumf')
// take part. The system catalogue asks the platform on every call; an explicit catalogue, built from a list
// of descriptors, answers from that list with the same operations.
//
// Threads: a catalogue holds no mutable state and may be used from any thread. instantiate blocks its
// caller (up to 15 s for an asynchronous instantiation, and as long as the main thread needs for a
// version-2 one); the engine calls it on a route coordinator's control queue, never on the main thread.
// Nothing here is real-time safe.
#pragma once

#include <Hosting/AUComponentCatalogError.hpp>
#include <Hosting/PreparedAUNode.hpp>

#include <BrumeCore/AUComponentDescriptor.hpp>
#include <BrumeCore/AudioDirection.hpp>

#include <AudioToolbox/Types.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace brume {

class AUComponentCatalog {
public:
    // The most components one walk of the platform's list looks at.
    static constexpr std::size_t walkLimit = 1024;
    // How long an asynchronous instantiation is waited for.
    static constexpr std::chrono::seconds instantiationTimeout{15};

    class Entry {
    public:
        Entry(AUComponentDescriptor descriptor, platform::audiotoolbox::AudioComponent component)
            : descriptor_(std::move(descriptor)), component_(component) {}
        const AUComponentDescriptor& descriptor() const noexcept { return descriptor_; }
        // The installed component found for it when the catalogue was built; null when none matched.
        platform::audiotoolbox::AudioComponent component() const noexcept { return component_; }
        friend bool operator==(const Entry&, const Entry&) = default;

    private:
        AUComponentDescriptor descriptor_;
        platform::audiotoolbox::AudioComponent component_;
    };

    // The system catalogue. Never fails.
    AUComponentCatalog() = default;
    // An explicit catalogue. Throws duplicateDescriptor for a descriptor whose codes an earlier one has
    // (the version does not count); a descriptor that matches no installed component is no error here.
    explicit AUComponentCatalog(const std::vector<AUComponentDescriptor>& descriptors);

    const std::vector<Entry>& entries() const noexcept { return entries_; }
    bool systemCatalog() const noexcept { return systemCatalog_; }

    // The effects installed, sorted by type, subtype and manufacturer as unsigned numbers. Throws
    // unsupportedDirection or unsupportedFormat (channels outside 1...32); beyond those checks neither
    // argument changes the list.
    std::vector<AUComponentDescriptor> components(AudioDirection direction, std::uint32_t channels = 2) const;

    // A live instance of the component, as a node with a new random id, not bypassed, no parameters and no
    // state. Throws componentNotFound or componentInstantiation.
    PreparedAUNode instantiate(const AUComponentDescriptor& descriptor) const;

    friend bool operator==(const AUComponentCatalog&, const AUComponentCatalog&) = default;

    // The platform's listing behind the system catalogue.
    static std::vector<AUComponentDescriptor> systemComponents();
    // The first installed component with exactly these codes and version, among the first 1024 the
    // platform offers for the codes.
    static platform::audiotoolbox::AudioComponent findComponent(std::uint32_t type, std::uint32_t subtype,
                                                                std::uint32_t manufacturer, std::uint32_t version);
    // Ascending by type, then subtype, then manufacturer, as unsigned 32-bit numbers.
    static bool identityOrder(const AUComponentDescriptor& first, const AUComponentDescriptor& second) noexcept;

private:
    static void validateDirection(AudioDirection direction);
    static PreparedAUNode instantiateOnMainThread(const AUComponentDescriptor& descriptor);
    static PreparedAUNode instantiateAsynchronously(const AUComponentDescriptor& descriptor);

    std::vector<Entry> entries_;
    bool systemCatalog_ = true;
};

}  // namespace brume
