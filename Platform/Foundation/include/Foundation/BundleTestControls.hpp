// What a test may do to bundles: register the bundles that exist, with whether their code loads and the
// classes they hold, and see how often each was loaded. Any thread.
#pragma once

#include <Foundation/Bundle.hpp>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace platform::foundation::test {

struct BundleClass {
    // False: a class that does not descend from the root object class (a plain C++ or other runtime's class).
    bool isObjectClass = true;
    Class::Factory factory;
};

struct BundleDefinition {
    // False: load() fails.
    bool loads = true;
    std::map<std::string, BundleClass, std::less<>> classes;
};

// Adds or replaces the bundle at `path` (not loaded yet).
void registerBundle(std::string_view path, BundleDefinition definition);
void unregisterBundle(std::string_view path);
// Successful loads of the bundle at `path` since it was registered (a bundle loads once).
std::size_t bundleLoads(std::string_view path);
// Forgets every registered bundle.
void resetBundles();

}  // namespace platform::foundation::test
