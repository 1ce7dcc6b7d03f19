// Bundles: folders of loadable code, found by location, loaded, and asked for their classes by name.
//
// There is no loadable code here: the bundles that exist are the ones a test registers
// (BundleTestControls.hpp), by path, with whether they load and the classes they hold. Any other location
// has no bundle. Any thread.
#pragma once

#include <CoreFoundation/URL.hpp>

#include <Foundation/Object.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform::foundation {

// A class as a bundle holds it.
class Class {
public:
    // Makes an initialised instance (alloc and init); may give none.
    using Factory = std::function<std::shared_ptr<Object>()>;

    Class(std::string name, bool isObjectClass, Factory factory);

    const std::string& name() const noexcept { return name_; }
    // Whether it descends from the root object class; only such a class can be made with init.
    bool isObjectClass() const noexcept { return isObjectClass_; }
    // A new instance; none for a class that is not an object class, has no factory, or whose init gave none.
    std::shared_ptr<Object> makeInstance() const;

private:
    std::string name_;
    bool isObjectClass_;
    Factory factory_;
};

class Bundle : public Object {
public:
    // The bundle at that location (initWithURL:); none when there is none, or for a null URL. Trailing
    // slashes and "." or ".." steps do not make a location differ.
    static std::shared_ptr<Bundle> withURL(cf::URLRef url);
    static std::shared_ptr<Bundle> withPath(std::string_view path);

    const std::string& bundlePath() const noexcept { return path_; }

    // Loads the bundle's code: true once loaded (a second call answers true at once), false for a bundle
    // that cannot load (every time).
    bool load();
    bool isLoaded() const;

    // The class of that name, loading the bundle first; none when the bundle does not load or holds no such
    // class.
    std::shared_ptr<const Class> classNamed(std::string_view name);

    struct Private {};
    Bundle(Private, std::string path) : path_(std::move(path)) {}

private:
    std::string path_;
};

}  // namespace platform::foundation
