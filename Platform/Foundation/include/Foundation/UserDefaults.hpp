// The process's standard user defaults: values by key, held in memory and, when a test names a file, kept
// in an XML property list there as well (read when the file is named, written after every change).
//
// Values are property-list objects: a text, a list of texts, an integer, a float, a boolean or bytes. The
// typed reads answer only for their own type: a number is no text, and a list is a text list only when
// every element is a text (a file may hold other lists). Any thread; not real-time safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::foundation {

class UserDefaults {
public:
    using Value = std::variant<std::string, std::vector<std::string>, std::int64_t, double, bool, std::vector<std::uint8_t>>;

    static UserDefaults& standard();

    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // The text under `key`; none when absent or not a text.
    std::optional<std::string> stringForKey(std::string_view key) const;
    // The texts under `key`; none when absent, not a list, or a list holding anything but texts.
    std::optional<std::vector<std::string>> stringArrayForKey(std::string_view key) const;
    // Replaces whatever `key` held.
    void setObject(Value value, std::string_view key);
    // Nothing happens for an absent key.
    void removeObjectForKey(std::string_view key);

private:
    UserDefaults() = default;
};

}  // namespace platform::foundation
