// What the installation leaves in the user's settings store for the uninstaller: the
// once-a-day marker of the exit survey, the computer's identifier and the installation
// day. The install target (through `sweepout --record-installation`) and the first start
// of gatemoor call RecordInstallation(); the uninstaller reads them and updates only the
// marker. All three live in the product's own store (the file of platform::kProductName,
// whichever program asks), so both programs see the same values.
//
//   [Software]      VornUninstall = day number of the last day the survey was offered
//                                   (0: never)
//   [Installation]  ComputerId    = 32 hexadecimal digits: 16 random bytes
//                   InstallDay    = day number of the installation
//
// The identifier comes from the system's random source and nothing else: it tells the
// maker that two surveys came from one installation, never which machine or person.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/Time.h"

namespace gatemoor {

inline constexpr const char* kUninstallMarkerSection = "Software";
inline constexpr const char* kUninstallMarkerName = "VornUninstall";
inline constexpr const char* kInstallationSection = "Installation";
inline constexpr const char* kComputerIdName = "ComputerId";
inline constexpr const char* kInstallDayName = "InstallDay";

using TComputerId = std::array<std::uint8_t, 16>;

// The store (program name) that holds the values above.
[[nodiscard]] std::string InstallationStoreName();

// Whole days since 30 December 1899 of a date value (its time of day dropped).
[[nodiscard]] std::int32_t DayNumber(TDateTime date);

// Creates the marker with 0 when it is missing and keeps an existing one (a reinstall
// does not offer the survey again on a day it was offered). False when the store
// cannot be written.
bool CreateUninstallMarker();

// Makes the computer's identifier and records today as the installation day, each only
// when it is missing or unreadable, so a reinstall keeps both. False when the store
// cannot be written.
bool CreateInstallationIdentity();

// Both of the above: what an installation does for the user it installs for.
bool RecordInstallation();

// The marker's day number; nothing when it or its section is missing or unreadable.
[[nodiscard]] std::optional<std::int32_t> ReadUninstallMarker();
// Writes the marker's day number; false when the store cannot be written.
bool WriteUninstallMarker(std::int32_t day);

// The identifier; nothing when missing or not 32 hexadecimal digits.
[[nodiscard]] std::optional<TComputerId> ReadComputerId();
[[nodiscard]] std::optional<std::int32_t> ReadInstallDay();

// 32 lower-case hexadecimal digits, and back (nothing for anything else).
[[nodiscard]] std::string ComputerIdText(const TComputerId& id);
[[nodiscard]] std::optional<TComputerId> ParseComputerId(const std::string& text);

}  // namespace gatemoor
