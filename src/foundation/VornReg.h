// Reading and writing the program's persisted integers and booleans, one section each,
// below the program's own key "\software\Gatemoor". Nothing is cached but the base name.
#pragma once

#include <cstdint>
#include <string>

namespace gatemoor {

template <class T>
struct SettingRead {
    bool found = false;
    T value{};
};

// The program's base name: the product name of the version information, else the
// application title. Computed on first use, then kept.
[[nodiscard]] const std::string& SettingsBaseName();

// For a program without a product name record (the uninstaller): its base name is the
// application title as it stands at the first use. Call before any setting is read.
void SettingsWithoutProductName();

// "\software\" + base name [+ "\" + section].
[[nodiscard]] std::string SettingsKeyPath(const std::string& section);

// Not found also for an integer of the settings catalogue (SettingsCatalogue.h) that lies
// outside that setting's range: it counts as unreadable, so the caller's default applies.
[[nodiscard]] SettingRead<std::int32_t> TryReadSettingInteger(const std::string& section,
                                                              const std::string& name);
[[nodiscard]] std::int32_t ReadSettingInteger(const std::string& section, const std::string& name,
                                              std::int32_t defaultValue);
void WriteSettingInteger(const std::string& section, const std::string& name, std::int32_t value);

// The stored integer as it is, whatever its setting's range: only for the main window,
// which shows a value out of range as the nearest choice and writes that back. Every
// reader that acts on a value uses the reads above.
[[nodiscard]] SettingRead<std::int32_t> TryReadStoredSettingInteger(const std::string& section,
                                                                    const std::string& name);
[[nodiscard]] std::int32_t ReadStoredSettingInteger(const std::string& section,
                                                    const std::string& name,
                                                    std::int32_t defaultValue);

// Booleans are stored as 0 or 1 and read as true for any value but 0.
[[nodiscard]] SettingRead<bool> TryReadSettingBool(const std::string& section,
                                                   const std::string& name);
[[nodiscard]] bool ReadSettingBool(const std::string& section, const std::string& name,
                                   bool defaultValue);
void WriteSettingBool(const std::string& section, const std::string& name, bool value);

// Texts, for the few values that are no numbers (Latin-1 bytes).
[[nodiscard]] SettingRead<std::string> TryReadSettingText(const std::string& section,
                                                          const std::string& name);
void WriteSettingText(const std::string& section, const std::string& name,
                      const std::string& value);

}  // namespace gatemoor
