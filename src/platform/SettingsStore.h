// The per-user settings store: one group per section below the program's key, integer
// values only. Each write opens the store, writes and closes it. Reads come from a
// snapshot of the store's values, read anew when a file of the store has changed since
// (a stat of each file tells) or this process wrote it; a change made by another program
// is seen by the next read outside a SettingsSnapshotScope.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace gatemoor::platform {

// Reads an integer value. Missing, unreadable or of another type (text that is not a
// 32-bit decimal integer) = not found.
[[nodiscard]] std::optional<std::int32_t> ReadStoredInteger(const std::string& program,
                                                            const std::string& section,
                                                            const std::string& name);

// While one lives on a thread, that thread's reads of a program's store all come from
// the snapshot its first read found (one stat of the store per scope, not per read),
// except that a write of the same thread is seen. The screening opens one per message:
// a change made meanwhile takes effect with the next message. Scopes may nest.
class SettingsSnapshotScope {
public:
    SettingsSnapshotScope();
    ~SettingsSnapshotScope();
    SettingsSnapshotScope(const SettingsSnapshotScope&) = delete;
    SettingsSnapshotScope& operator=(const SettingsSnapshotScope&) = delete;
};

// Which snapshot this thread's reads of a program's store now come from: while the
// number is the same, so is every value read (overrides aside), and what is derived from
// them may be kept instead of read and worked out again. Read inside a
// SettingsSnapshotScope, the number and the reads after it come from one snapshot.
[[nodiscard]] std::uint64_t StoredValuesGeneration(const std::string& program);

// Run-only values: an overridden value is what every read answers, for every program,
// until the overrides are cleared; the store itself is never written. Section and name
// match without regard to ASCII case. For command-line runs that try a policy without
// changing the user's settings.
void SetIntegerOverride(const std::string& section, const std::string& name, std::int32_t value);
void ClearIntegerOverrides();

// Writes an integer value, creating the section when needed. False when the store
// cannot be written (callers ignore it, but tests look).
bool WriteStoredInteger(const std::string& program, const std::string& section,
                        const std::string& name, std::int32_t value);

// Reads a text value (a value the store holds as a list or other type: not found).
// The few values that are no numbers, such as the report service's link key, use it.
[[nodiscard]] std::optional<std::string> ReadStoredText(const std::string& program,
                                                        const std::string& section,
                                                        const std::string& name);

// Writes a text value (tests also use it to store a value of the wrong type).
bool WriteStoredText(const std::string& program, const std::string& section,
                     const std::string& name, const std::string& value);

// Removes one value, or a whole section when name is empty.
void RemoveStoredValue(const std::string& program, const std::string& section,
                       const std::string& name);

// Points the store at an INI file inside `folder` (tests, and runs that must not touch
// the user's settings). An empty folder restores the user's own store. The environment
// variable GATEMOOR_SETTINGS_DIR does the same at start-up.
void SetSettingsFolder(const std::string& folder);

// The file that holds the settings of `program` (for messages and tests).
[[nodiscard]] std::string SettingsFilePath(const std::string& program);

}  // namespace gatemoor::platform
