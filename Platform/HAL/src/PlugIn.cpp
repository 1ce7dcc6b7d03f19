// Loading a plug-in, the host interface it calls back through, id translation and property forwarding.
#include "PlugIn.hpp"

#include "BundleDescription.hpp"
#include "PlugInDevice.hpp"
#include "Server.hpp"

#include <CoreFoundation/UUID.hpp>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace platform::hal::detail {

namespace {

using Error = PlugInLoadError;
using audioserverplugin::AudioServerPlugInDriverInterface;

// A driver reference points to a pointer to the function table, and either level may be null.
// Callers check the result, and then the single function they need, before calling through it.
const AudioServerPlugInDriverInterface* table(AudioServerPlugInDriverRef driver) noexcept {
    return driver == nullptr ? nullptr : *driver;
}

// The ids of a list the driver answers, read with the driver's own size; at most 4096 of them.
std::optional<std::vector<AudioObjectID>> readIDs(AudioServerPlugInDriverRef driver, AudioObjectID object,
                                                  AudioObjectPropertyAddress address) {
    const auto* t = table(driver);
    if (t == nullptr || t->GetPropertyDataSize == nullptr || t->GetPropertyData == nullptr) {
        return std::nullopt;
    }
    std::uint32_t size = 0;
    // Two steps: ask for the size, then read that much. A failure in either gives nullopt, which
    // callers can tell apart from an empty list.
    if (t->GetPropertyDataSize(driver, object, getpid(), &address, 0, nullptr, &size) != status::noError) {
        return std::nullopt;
    }
    // The size is the driver's word, so it is capped before anything is allocated, and the
    // division drops a partial id: 10 bytes make room for 2 ids.
    std::vector<AudioObjectID> ids(std::min<std::uint32_t>(size, 4096 * sizeof(AudioObjectID)) / sizeof(AudioObjectID));
    std::uint32_t written = static_cast<std::uint32_t>(ids.size() * sizeof(AudioObjectID));
    const auto given = written;
    if (t->GetPropertyData(driver, object, getpid(), &address, 0, nullptr, given, &written,
                           ids.empty() ? nullptr : ids.data()) != status::noError) {
        return std::nullopt;
    }
    // The list may have shrunk since the size was asked, or the driver may claim more than it was
    // given. The smaller number holds, so the vector is never extended with ids nobody wrote.
    ids.resize(std::min(written, given) / sizeof(AudioObjectID));
    return ids;
}

}  // namespace

// Names the selectors whose data translateToServer() rewrites as a plain array of ids. Listing one
// with other contents would corrupt its data; leaving out one that carries ids would hand the
// driver's own numbers to clients.
bool carriesObjectIDs(AudioObjectPropertySelector selector) noexcept {
    switch (selector) {
    case property::ownedObjects:
    case property::owner:
    case property::devices:
    case property::streams:
    case property::controlList:
    case property::relatedDevices:
    case property::plugInTranslateUIDToDevice:
        return true;
    default:
        return false;
    }
}

PlugIn::PlugIn(Private, void* library, std::string name)
    : host_{{&PlugIn::propertiesChanged, &PlugIn::requestConfigurationChange}, this},
      library_(library),
      name_(std::move(name)) {}

PlugIn::~PlugIn() {
    // Release is code inside the library, so it has to run before dlclose. Both driver_ and
    // library_ may be null here, when loading stopped early or the factory came without a library.
    if (const auto* t = table(driver_); t != nullptr && t->Release != nullptr) {
        t->Release(driver_);
    }
    if (library_ != nullptr) {
        dlclose(library_);
    }
}

std::variant<std::shared_ptr<PlugIn>, PlugInLoadError> PlugIn::load(const std::filesystem::path& bundle) {
    auto description = readBundleDescription(bundle);
    if (auto* error = std::get_if<PlugInLoadError>(&description)) {
        return std::move(*error);
    }
    const auto& found = std::get<BundleDescription>(description);
    const auto executable = bundle / "Contents" / "MacOS" / found.executable;
    // RTLD_NOW makes unresolved symbols fail here instead of at some later call, and RTLD_LOCAL
    // keeps the plug-in's symbols from serving other libraries. Any dlopen failure is reported as
    // missingExecutable, whatever its cause.
    void* library = dlopen(executable.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return Error{Error::Case::missingExecutable, executable.string()};
    }
    void* symbol = dlsym(library, found.factoryFunction.c_str());
    if (symbol == nullptr) {
        // No PlugIn owns the handle yet, so it is closed by hand. From adopt() on, the PlugIn's
        // destructor does it.
        dlclose(library);
        return Error{Error::Case::missingFactoryFunction, found.factoryFunction};
    }
    return adopt(reinterpret_cast<AudioServerPlugInFactory>(symbol), library, bundle.string());
}

std::variant<std::shared_ptr<PlugIn>, PlugInLoadError> PlugIn::adopt(AudioServerPlugInFactory factory, void* library,
                                                                     std::string name) {
    // Made before the factory is called, so each error return below drops this object and thereby
    // closes the library. A shared_ptr must own it early as well: the host callbacks go through
    // weak_from_this(), and a driver may use them during Initialize.
    auto plugIn = std::make_shared<PlugIn>(Private{}, library, name);
    void* made = factory(nullptr, cf::uuidGetConstantUUIDWithBytes(audioserverplugin::plugInTypeUUID));
    if (made == nullptr) {
        return Error{Error::Case::factoryFailed, name};
    }
    const auto unknown = static_cast<AudioServerPlugInDriverRef>(made);
    const auto* base = table(unknown);
    // Both functions are needed for the reference counting that follows: QueryInterface adds a
    // reference, Release gives the factory's back.
    if (base == nullptr || base->QueryInterface == nullptr || base->Release == nullptr) {
        return Error{Error::Case::noDriverInterface, name, status::noInterface};
    }
    void* driver = nullptr;
    const auto queried = base->QueryInterface(made, audioserverplugin::driverInterfaceUUID, &driver);
    if (queried != status::noError || driver == nullptr || table(static_cast<AudioServerPlugInDriverRef>(driver)) == nullptr) {
        base->Release(made);
        return Error{Error::Case::noDriverInterface, name, queried};
    }
    // Stored before Initialize runs, so that if it fails the destructor still releases the
    // reference QueryInterface added.
    plugIn->driver_ = static_cast<AudioServerPlugInDriverRef>(driver);
    const auto* t = table(plugIn->driver_);
    const auto initialized =
        t->Initialize == nullptr ? status::unsupportedOperation : t->Initialize(plugIn->driver_, &plugIn->host_.interface);
    // The factory's reference; the one QueryInterface added stays with the plug-in.
    base->Release(made);
    if (initialized != status::noError) {
        // Those objects each hold a shared_ptr to the plug-in. Left in the registry, they would
        // keep it and its library loaded after the failure.
        plugIn->withdraw();  // objects the driver already named while initialising
        return Error{Error::Case::initializeFailed, name, initialized};
    }
    return plugIn;
}

// Gives the server's id for one of the driver's, creating it on first sight. If the driver's 2 is
// new and the server allocates 57, both maps record the pair, a forwarding object is registered as
// 57, and later calls return 57 again. The unknown id maps to itself.
AudioObjectID PlugIn::serverID(AudioObjectID plugInID) {
    if (plugInID == unknownObject) {
        return unknownObject;
    }
    // Held from the lookup to the insertion, so two threads meeting the same new id can't register
    // it twice. Callers must not hold lock_ already.
    const std::lock_guard guard{lock_};
    if (const auto found = toServer_.find(plugInID); found != toServer_.end()) {
        return found->second;
    }
    auto& server = Server::shared();
    const auto id = server.allocateID();
    toServer_.emplace(plugInID, id);
    toPlugIn_.emplace(id, plugInID);
    server.addObject(std::make_shared<PlugInObject>(id, shared_from_this(), plugInID));
    return id;
}

// The reverse lookup never creates anything: an id that doesn't belong to this plug-in gives
// nullopt.
std::optional<AudioObjectID> PlugIn::plugInID(AudioObjectID serverID) const {
    const std::lock_guard guard{lock_};
    const auto found = toPlugIn_.find(serverID);
    return found == toPlugIn_.end() ? std::nullopt : std::optional{found->second};
}

void PlugIn::translateToServer(AudioObjectPropertySelector selector, void* data, std::uint32_t size) {
    if (!carriesObjectIDs(selector) || data == nullptr) {
        return;
    }
    auto* bytes = static_cast<std::uint8_t*>(data);
    // Only whole ids are rewritten: with 10 bytes, offsets 0 and 4 are translated and the last 2
    // bytes are left alone. memcpy is used because the caller's buffer need not be aligned for an
    // id.
    for (std::uint32_t offset = 0; offset + sizeof(AudioObjectID) <= size; offset += sizeof(AudioObjectID)) {
        AudioObjectID id = unknownObject;
        std::memcpy(&id, bytes + offset, sizeof id);
        id = serverID(id);
        std::memcpy(bytes + offset, &id, sizeof id);
    }
}

void PlugIn::publish() {
    auto& server = Server::shared();
    // Registers the plug-in's own object first, so it exists even if the driver lists no devices
    // or fails to answer.
    serverID(plugInObjectID);
    const auto listed =
        readIDs(driver_, plugInObjectID, {property::devices, scope::global, mainElement}).value_or(std::vector<AudioObjectID>{});
    std::vector<std::shared_ptr<PlugInDevice>> made;
    for (const auto plugInDevice : listed) {
        if (plugInDevice == unknownObject || plugInDevice == plugInObjectID) {
            continue;
        }
        const std::lock_guard guard{lock_};
        // Skips a device that already has its object, be it a repeat in the driver's list or a
        // device from an earlier publish. A known id alone is not enough, as the driver may have
        // named it before without a device being made.
        if (toServer_.contains(plugInDevice) &&
            std::any_of(devices_.begin(), devices_.end(), [&](const auto& d) { return d->plugInID() == plugInDevice; })) {
            continue;
        }
        // Does the work of serverID() in place, because lock_ is already held and a PlugInDevice
        // is wanted instead of a plain forwarding object. An id the driver named earlier keeps its
        // server number.
        auto [entry, inserted] = toServer_.try_emplace(plugInDevice, unknownObject);
        if (inserted) {
            entry->second = server.allocateID();
            toPlugIn_.emplace(entry->second, plugInDevice);
        }
        auto device = std::make_shared<PlugInDevice>(entry->second, shared_from_this(), plugInDevice);
        server.addObject(device);
        devices_.push_back(device);
        made.push_back(std::move(device));
    }
    // Runs without lock_, since a driver that calls back on this thread ends up in serverID(),
    // which takes it. All listed devices are mapped and registered by now, and none is published
    // before every snapshot is taken.
    for (const auto& device : made) {
        device->takeSnapshot();
    }
    for (const auto& device : made) {
        server.publishDevice(device);
    }
}

void PlugIn::withdraw() {
    auto& server = Server::shared();
    std::vector<std::shared_ptr<PlugInDevice>> devices;
    std::vector<AudioObjectID> ids;
    {
        // Only the lists are gathered under the lock; the calls to the devices and the server come
        // after it is released. Emptying devices_ means a second withdraw finds no devices to shut
        // down.
        const std::lock_guard guard{lock_};
        devices = std::exchange(devices_, {});
        for (const auto& [id, plugInID] : toPlugIn_) {
            ids.push_back(id);
        }
    }
    // Each device's I/O stops before the device is withdrawn, and the objects leave the registry
    // last. The ids include those of devices, streams, controls and the plug-in itself, as far as
    // the driver named them.
    for (const auto& device : devices) {
        device->io().shutdown();
        server.withdrawDevice(device->id());
    }
    for (const auto id : ids) {
        server.removeObject(id);
    }
}

std::vector<std::shared_ptr<PlugInDevice>> PlugIn::devices() const {
    // Returns a copy, so callers such as handleNotice() can walk it without holding the lock while
    // the driver calls back.
    const std::lock_guard guard{lock_};
    return devices_;
}

std::shared_ptr<PlugInDevice> PlugIn::deviceForPlugInID(AudioObjectID plugInID) const {
    const std::lock_guard guard{lock_};
    for (const auto& device : devices_) {
        if (device->plugInID() == plugInID) {
            return device;
        }
    }
    return nullptr;
}

OSStatus PlugIn::propertiesChanged(const AudioServerPlugInHostInterface* host, AudioObjectID object,
                                   std::uint32_t count, const AudioObjectPropertyAddress* addresses) {
    if (host == nullptr || (count > 0 && addresses == nullptr)) {
        return status::parameterError;
    }
    // During the plug-in's destruction the weak pointer no longer locks, which keeps a late call
    // from the driver off a half-destroyed object.
    const auto self = reinterpret_cast<const Host*>(host)->owner->weak_from_this().lock();
    if (!self || count == 0) {
        return status::noError;  // a plug-in being released tells nobody anything
    }
    // Copied because the notice is handled after this call returns, when the driver's array may be
    // gone.
    std::vector<AudioObjectPropertyAddress> changed(addresses, addresses + count);
    const auto serverObject = self->serverID(object);
    // While a collector is active, changes are added to it, each address once per object, and
    // nothing is queued: whoever set up the collector takes over the notices.
    if (auto* collector = PlugInDevice::activeCollector()) {
        auto& gathered = (*collector)[serverObject];
        for (const auto& address : changed) {
            if (std::find(gathered.begin(), gathered.end(), address) == gathered.end()) {
                gathered.push_back(address);
            }
        }
        return status::noError;
    }
    // The weak pointer means a queued notice doesn't keep the plug-in loaded; if it is gone by
    // then, the notice is dropped.
    Server::shared().queue()->async([weak = std::weak_ptr{self}, serverObject, changed = std::move(changed)]() mutable {
        if (const auto plugIn = weak.lock()) {
            plugIn->handleNotice(serverObject, std::move(changed));
        }
    });
    return status::noError;
}

OSStatus PlugIn::requestConfigurationChange(const AudioServerPlugInHostInterface* host, AudioObjectID device,
                                            std::uint64_t action, void* changeInfo) {
    if (host == nullptr) {
        return status::parameterError;
    }
    const auto self = reinterpret_cast<const Host*>(host)->owner->weak_from_this().lock();
    if (!self) {
        return status::illegalOperation;
    }
    // Only devices that publish() has already made can be found, so a request for one the driver
    // has not yet had published gets badObject.
    const auto target = self->deviceForPlugInID(device);
    if (!target) {
        return status::badObject;
    }
    // Later, on the server's queue: the driver is still inside the call that asked.
    Server::shared().queue()->async([weak = std::weak_ptr{target}, action, changeInfo] {
        if (const auto d = weak.lock()) {
            d->performConfigurationChange(action, changeInfo);
        }
    });
    return status::noError;
}

void PlugIn::handleNotice(AudioObjectID serverObject, std::vector<AudioObjectPropertyAddress> addresses) {
    Notices notices;
    notices[serverObject] = std::move(addresses);
    const auto all = devices();
    if (all.empty()) {
        for (const auto& [object, changed] : notices) {
            Server::shared().notify(object, changed);
        }
        return;
    }
    for (const auto& device : all) {
        // Every device is refreshed, but only the first receives the notice, as exchange leaves an
        // empty map behind. With three devices, the second and third refresh with nothing to pass
        // on, so the notice isn't repeated.
        device->refresh(std::exchange(notices, {}));
    }
}

// --- forwarding

PlugInObject::PlugInObject(AudioObjectID serverID, std::shared_ptr<PlugIn> plugIn, AudioObjectID plugInID)
    : Object(serverID), plugIn_(std::move(plugIn)), plugInID_(plugInID) {}

// The forwarding methods share one pattern: take the driver's table, check the one function
// needed, and call it with the driver's own id for this object and this process's id. Here a
// missing function simply means the property isn't there; the others report unsupportedOperation.
bool PlugInObject::hasProperty(const AudioObjectPropertyAddress& address) {
    const auto driver = plugIn_->driver();
    const auto* t = table(driver);
    return t != nullptr && t->HasProperty != nullptr && t->HasProperty(driver, plugInID_, getpid(), &address);
}

OSStatus PlugInObject::isPropertySettable(const AudioObjectPropertyAddress& address, bool& settable) {
    const auto driver = plugIn_->driver();
    const auto* t = table(driver);
    if (t == nullptr || t->IsPropertySettable == nullptr) {
        return status::unsupportedOperation;
    }
    return t->IsPropertySettable(driver, plugInID_, getpid(), &address, &settable);
}

OSStatus PlugInObject::getPropertyDataSize(const AudioObjectPropertyAddress& address, std::uint32_t qualifierSize,
                                           const void* qualifier, std::uint32_t& size) {
    const auto driver = plugIn_->driver();
    const auto* t = table(driver);
    if (t == nullptr || t->GetPropertyDataSize == nullptr) {
        return status::unsupportedOperation;
    }
    return t->GetPropertyDataSize(driver, plugInID_, getpid(), &address, qualifierSize, qualifier, &size);
}

OSStatus PlugInObject::getPropertyData(const AudioObjectPropertyAddress& address, std::uint32_t qualifierSize,
                                       const void* qualifier, std::uint32_t& ioSize, void* data) {
    const auto driver = plugIn_->driver();
    const auto* t = table(driver);
    if (t == nullptr || t->GetPropertyData == nullptr) {
        return status::unsupportedOperation;
    }
    // Kept apart because the driver overwrites ioSize, and the original size is needed afterwards
    // as the limit.
    const auto given = ioSize;
    const auto result =
        t->GetPropertyData(driver, plugInID_, getpid(), &address, qualifierSize, qualifier, given, &ioSize, data);
    // The caller's buffer is all there is: a driver claiming more than it was given is not passed on.
    ioSize = std::min(ioSize, given);
    if (result == status::noError) {
        // Needs the limited ioSize: if the driver was given 8 bytes and claims 12, two ids are
        // translated and nothing past the buffer is touched. After an error the data is left as it
        // is.
        plugIn_->translateToServer(address.mSelector, data, ioSize);
    }
    return result;
}

OSStatus PlugInObject::setPropertyData(const AudioObjectPropertyAddress& address, std::uint32_t qualifierSize,
                                       const void* qualifier, std::uint32_t size, const void* data) {
    const auto driver = plugIn_->driver();
    const auto* t = table(driver);
    if (t == nullptr || t->SetPropertyData == nullptr) {
        return status::unsupportedOperation;
    }
    // The driver's status goes back unchanged and no notice is sent from here; the driver reports
    // a change through propertiesChanged().
    return t->SetPropertyData(driver, plugInID_, getpid(), &address, qualifierSize, qualifier, size, data);
}

}  // namespace platform::hal::detail
