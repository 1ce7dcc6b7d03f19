// Bundles from the test registry: one entry per normalised path, holding whether it loads, whether it has
// loaded, and its classes.
#include <Foundation/Bundle.hpp>
#include <Foundation/BundleTestControls.hpp>

#include <filesystem>
#include <mutex>

namespace platform::foundation {

namespace {

// Keeps one process-wide table of bundle definitions keyed by normalised path, and answers every
// look-up from it under a single mutex. A Bundle object finds its entry again by path on each
// call, so objects for one path share the loaded state, and unregistering or re-registering takes
// effect on objects already handed out. Asking for a class loads the bundle first. Test code fills
// the table through the functions in the test namespace.
struct Entry {
    test::BundleDefinition definition;
    bool loaded = false;
    std::size_t loads = 0;
};

struct Registry {
    std::mutex lock;
    std::map<std::string, Entry, std::less<>> bundles;
};

Registry& registry() {
    // Never destroyed: bundles may be asked for while other static objects shut down.
    static auto* shared = new Registry;
    return *shared;
}

// "/a/b/", "/a/./b" and "/a/c/../b" name one bundle.
std::string normalised(std::string_view path) {
    // Purely textual: no disk access, so symbolic links are not followed. lexically_normal() keeps
    // a trailing slash, hence the loop below; its size check leaves the root "/" whole.
    auto text = std::filesystem::path{path}.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

}  // namespace

Class::Class(std::string name, bool isObjectClass, Factory factory)
    : name_(std::move(name)), isObjectClass_(isObjectClass), factory_(std::move(factory)) {}

std::shared_ptr<Object> Class::makeInstance() const {
    // Null for a class outside the object hierarchy or one without a factory; the factory itself
    // may also return null, so callers must check either way.
    if (!isObjectClass_ || !factory_) {
        return nullptr;
    }
    return factory_();
}

std::shared_ptr<Bundle> Bundle::withURL(cf::URLRef url) {
    if (url == nullptr) {
        return nullptr;
    }
    return withPath(cf::urlGetFileSystemPath(url));
}

std::shared_ptr<Bundle> Bundle::withPath(std::string_view path) {
    if (path.empty()) {
        return nullptr;
    }
    auto key = normalised(path);
    auto& r = registry();
    const std::lock_guard guard{r.lock};
    // Finding a bundle does not load it: a path registered as unable to load still gives an
    // object, whose load() then returns false.
    if (!r.bundles.contains(key)) {
        return nullptr;
    }
    return std::make_shared<Bundle>(Private{}, std::move(key));
}

bool Bundle::load() {
    auto& r = registry();
    const std::lock_guard guard{r.lock};
    const auto found = r.bundles.find(path_);
    if (found == r.bundles.end() || !found->second.definition.loads) {
        return false;  // unregistered since: its code is gone
    }
    // The count moves only on the change from unloaded to loaded, so three calls to load() leave
    // it at 1.
    if (!found->second.loaded) {
        found->second.loaded = true;
        ++found->second.loads;
    }
    return true;
}

bool Bundle::isLoaded() const {
    auto& r = registry();
    const std::lock_guard guard{r.lock};
    const auto found = r.bundles.find(path_);
    return found != r.bundles.end() && found->second.loaded;
}

std::shared_ptr<const Class> Bundle::classNamed(std::string_view name) {
    // Must run before the lock below is taken: load() locks the same non-recursive mutex. The
    // entry is looked up again afterwards because it may be unregistered between the two locks.
    if (!load()) {
        return nullptr;
    }
    auto& r = registry();
    const std::lock_guard guard{r.lock};
    const auto bundle = r.bundles.find(path_);
    if (bundle == r.bundles.end()) {
        return nullptr;
    }
    const auto& classes = bundle->second.definition.classes;
    const auto found = classes.find(name);
    if (found == classes.end()) {
        return nullptr;
    }
    return std::make_shared<const Class>(found->first, found->second.isObjectClass, found->second.factory);
}

namespace test {

void registerBundle(std::string_view path, BundleDefinition definition) {
    auto& r = registry();
    const std::lock_guard guard{r.lock};
    // Registering a path again replaces the whole entry, which also sets it back to unloaded with
    // a count of zero.
    r.bundles[normalised(path)] = Entry{std::move(definition), false, 0};
}

void unregisterBundle(std::string_view path) {
    auto& r = registry();
    const std::lock_guard guard{r.lock};
    if (const auto found = r.bundles.find(normalised(path)); found != r.bundles.end()) {
        r.bundles.erase(found);
    }
}

std::size_t bundleLoads(std::string_view path) {
    auto& r = registry();
    const std::lock_guard guard{r.lock};
    const auto found = r.bundles.find(normalised(path));
    return found == r.bundles.end() ? 0 : found->second.loads;
}

void resetBundles() {
    auto& r = registry();
    const std::lock_guard guard{r.lock};
    r.bundles.clear();
}

}  // namespace test

}  // namespace platform::foundation
