#include "foundation/Installation.h"

#include <cmath>

#include "platform/SettingsStore.h"
#include "platform/SystemServices.h"
#include "platform/Version.h"

namespace gatemoor {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string InstallationStoreName() {
    return platform::kProductName;
}

std::int32_t DayNumber(TDateTime date) {
    return static_cast<std::int32_t>(std::floor(date));
}

bool CreateUninstallMarker() {
    if (ReadUninstallMarker()) return true;
    return WriteUninstallMarker(0);
}

bool CreateInstallationIdentity() {
    bool written = true;
    if (!ReadComputerId()) {
        TComputerId id{};
        platform::RandomBytes(id.data(), id.size());
        written = platform::WriteStoredText(InstallationStoreName(), kInstallationSection,
                                            kComputerIdName, ComputerIdText(id));
    }
    if (!ReadInstallDay()) {
        written = platform::WriteStoredInteger(InstallationStoreName(), kInstallationSection,
                                               kInstallDayName, DayNumber(Today())) &&
                  written;
    }
    return written;
}

bool RecordInstallation() {
    const bool marker = CreateUninstallMarker();
    const bool identity = CreateInstallationIdentity();
    return marker && identity;
}

std::optional<std::int32_t> ReadUninstallMarker() {
    return platform::ReadStoredInteger(InstallationStoreName(), kUninstallMarkerSection,
                                       kUninstallMarkerName);
}

bool WriteUninstallMarker(std::int32_t day) {
    return platform::WriteStoredInteger(InstallationStoreName(), kUninstallMarkerSection,
                                        kUninstallMarkerName, day);
}

std::optional<TComputerId> ReadComputerId() {
    const auto text =
        platform::ReadStoredText(InstallationStoreName(), kInstallationSection, kComputerIdName);
    if (!text) return std::nullopt;
    return ParseComputerId(*text);
}

std::optional<std::int32_t> ReadInstallDay() {
    return platform::ReadStoredInteger(InstallationStoreName(), kInstallationSection,
                                       kInstallDayName);
}

std::string ComputerIdText(const TComputerId& id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(id.size() * 2);
    for (std::uint8_t byte : id) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

std::optional<TComputerId> ParseComputerId(const std::string& text) {
    TComputerId id{};
    if (text.size() != id.size() * 2) return std::nullopt;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const int high = HexValue(text[2 * i]);
        const int low = HexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        id[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return id;
}

}  // namespace gatemoor
