// The standard user defaults: property-list objects by key behind one lock, and the optional file, read
// and written through the Core Foundation stand-in's property lists (XML, replaced atomically on write).
#include <Foundation/TestControls.hpp>
#include <Foundation/UserDefaults.hpp>

#include <CoreFoundation/CoreFoundation.hpp>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>

namespace platform::foundation {
namespace {

using Object = cf::Retained<cf::TypeRef>;

// Holds the defaults as Core Foundation objects in a single process-wide store, guarded by one
// mutex. Writes convert the C++ value to such an object, put it in the map and then rewrite the
// whole file if one is set; reads check the object's type before casting and return C++ copies.
// Naming a file replaces the values in memory with the file's contents.
struct Store {
    std::mutex mutex;
    // Values are never null: setObject() turns away what could not be converted. The transparent
    // comparison allows look-ups by string_view without building a string.
    std::map<std::string, Object, std::less<>> values;
    std::optional<std::filesystem::path> file;
};

Store& store() {
    // Never destroyed: defaults may be touched while other static objects shut down.
    static auto* instance = new Store;
    return *instance;
}

Object text(std::string_view value) { return Object::adopt(cf::stringCreateWithUTF8(value)); }

// Null for a text that is not UTF-8 (no property list can carry it).
Object objectFor(const UserDefaults::Value& value) {
    struct Make {
        Object operator()(const std::string& v) const { return text(v); }
        Object operator()(const std::vector<std::string>& v) const {
            // Owns the texts while elements carries only borrowed pointers to them, so it has to
            // live until the array has been created.
            std::vector<Object> held;
            std::vector<cf::TypeRef> elements;
            for (const auto& element : v) {
                held.push_back(text(element));
                if (!held.back()) {
                    // One element that cannot be converted rejects the whole list; no shortened
                    // list is stored.
                    return {};
                }
                elements.push_back(held.back().get());
            }
            return Object::adopt(cf::arrayCreate(elements));
        }
        Object operator()(std::int64_t v) const { return Object::adopt(cf::numberCreateInt64(v)); }
        Object operator()(double v) const { return Object::adopt(cf::numberCreateDouble(v)); }
        // The two booleans are shared constants rather than newly created objects, so a reference
        // is taken here; adopting one would later release a reference this code never owned.
        Object operator()(bool v) const { return Object::retaining(v ? cf::booleanTrue() : cf::booleanFalse()); }
        Object operator()(const std::vector<std::uint8_t>& v) const {
            return Object::adopt(cf::dataCreate(v.data(), static_cast<cf::Index>(v.size())));
        }
    };
    return std::visit(Make{}, value);
}

// With the lock held. A write that fails leaves the values in memory; the next change tries again.
void writeFileLocked(Store& s) {
    if (!s.file) {
        return;
    }
    std::vector<cf::DictionaryEntry> entries;
    for (const auto& [key, value] : s.values) {
        entries.push_back({key, value.get()});
    }
    const auto dictionary = Object::adopt(cf::dictionaryCreate(entries));
    const auto bytes = cf::Retained<cf::DataRef>::adopt(cf::propertyListCreateData(dictionary.get(), cf::PropertyListFormat::xml));
    if (!bytes) {
        return;
    }
    // The new file sits beside the old one, so the rename stays within one folder and readers see
    // either the old contents or the new. For /tmp/d.plist it is /tmp/d.plist.new.
    auto temporary = *s.file;
    temporary += ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(cf::dataGetBytePtr(bytes.get())), cf::dataGetLength(bytes.get()));
        // Flushing before the rename reveals a failed write while the old file is still in place;
        // the closing brace then closes the stream.
        if (!out.flush()) {
            return;
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, *s.file, error);
}

}  // namespace

UserDefaults& UserDefaults::standard() {
    static auto* instance = new UserDefaults;
    return *instance;
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
    auto& s = store();
    const std::lock_guard lock(s.mutex);
    const auto found = s.values.find(key);
    // The type test has to come before the cast below, which checks nothing itself.
    if (found == s.values.end() || cf::getTypeID(found->second.get()) != cf::stringGetTypeID()) {
        return std::nullopt;
    }
    return cf::stringGetUTF8(static_cast<cf::StringRef>(found->second.get()));
}

std::optional<std::vector<std::string>> UserDefaults::stringArrayForKey(std::string_view key) const {
    auto& s = store();
    const std::lock_guard lock(s.mutex);
    const auto found = s.values.find(key);
    if (found == s.values.end() || cf::getTypeID(found->second.get()) != cf::arrayGetTypeID()) {
        return std::nullopt;
    }
    const auto array = static_cast<cf::ArrayRef>(found->second.get());
    std::vector<std::string> texts;
    for (cf::Index i = 0; i < cf::arrayGetCount(array); ++i) {
        const auto element = cf::arrayGetValueAtIndex(array, i);
        if (cf::getTypeID(element) != cf::stringGetTypeID()) {
            // A mixed list gives no value rather than its texts alone, whereas an empty list gives
            // an empty vector.
            return std::nullopt;
        }
        texts.push_back(cf::stringGetUTF8(static_cast<cf::StringRef>(element)));
    }
    return texts;
}

void UserDefaults::setObject(Value value, std::string_view key) {
    // Converted before locking, which keeps that work out of the critical section. If it fails,
    // the key keeps its previous value.
    auto object = objectFor(value);
    auto& s = store();
    const std::lock_guard lock(s.mutex);
    if (!object) {
        return;  // a text that is not UTF-8: nothing a defaults file could hold
    }
    s.values.insert_or_assign(std::string{key}, std::move(object));
    writeFileLocked(s);
}

void UserDefaults::removeObjectForKey(std::string_view key) {
    auto& s = store();
    const std::lock_guard lock(s.mutex);
    const auto found = s.values.find(key);
    if (found == s.values.end()) {
        // Returning here also spares a rewrite of the file.
        return;
    }
    s.values.erase(found);
    writeFileLocked(s);
}

namespace test {

void resetUserDefaults() {
    auto& s = store();
    const std::lock_guard lock(s.mutex);
    // Only memory is cleared; a file that was in use stays on disk as it was.
    s.values.clear();
    s.file.reset();
}

bool setUserDefaultsFile(std::optional<std::filesystem::path> file) {
    auto& s = store();
    const std::lock_guard lock(s.mutex);
    // Detaches the file but keeps the values, which from then on live in memory only.
    if (!file) {
        s.file.reset();
        return true;
    }
    // Cleared before reading, so a file that cannot be read leaves an empty store with no file,
    // and later changes cannot overwrite it.
    s.values.clear();
    s.file.reset();
    std::error_code error;
    if (!std::filesystem::exists(*file, error)) {
        // A missing file is no failure: the first change creates it.
        s.file = std::move(file);
        return !error;
    }
    // Opened at the end so that tellg() gives the size; the read below first seeks back to the
    // start.
    std::ifstream in(*file, std::ios::binary | std::ios::ate);
    std::vector<char> bytes(in ? static_cast<std::size_t>(in.tellg()) : 0);
    if (!in || !in.seekg(0) || !in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
        return false;
    }
    const auto data = cf::Retained<cf::DataRef>::adopt(
        cf::dataCreate(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<cf::Index>(bytes.size())));
    const auto list = Object::adopt(cf::propertyListCreateWithData(data.get()));
    if (cf::getTypeID(list.get()) != cf::dictionaryGetTypeID()) {
        return false;
    }
    const auto dictionary = static_cast<cf::DictionaryRef>(list.get());
    for (cf::Index i = 0; i < cf::dictionaryGetCount(dictionary); ++i) {
        // The dictionary owns its values and is released on return, so each one kept needs a
        // reference of its own.
        s.values.insert_or_assign(cf::stringGetUTF8(cf::dictionaryGetKeyAtIndex(dictionary, i)),
                                  Object::retaining(cf::dictionaryGetValueAtIndex(dictionary, i)));
    }
    s.file = std::move(file);
    return true;
}

}  // namespace test
}  // namespace platform::foundation
