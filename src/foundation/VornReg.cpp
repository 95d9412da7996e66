#include "foundation/VornReg.h"

#include <atomic>
#include <utility>

#include "foundation/Application.h"
#include "foundation/SettingsCatalogue.h"
#include "platform/SettingsStore.h"
#include "platform/Version.h"

namespace gatemoor {
namespace {

std::atomic<bool> gWithoutProductName{false};

}  // namespace

void SettingsWithoutProductName() {
    gWithoutProductName = true;
}

const std::string& SettingsBaseName() {
    static const std::string name = [] {
        std::string product = gWithoutProductName ? std::string() : platform::kProductName;
        return product.empty() ? ApplicationTitle() : product;
    }();
    return name;
}

std::string SettingsKeyPath(const std::string& section) {
    std::string path = "\\software\\" + SettingsBaseName();
    if (!section.empty()) path += "\\" + section;
    return path;
}

SettingRead<std::int32_t> TryReadStoredSettingInteger(const std::string& section,
                                                      const std::string& name) {
    auto value = platform::ReadStoredInteger(SettingsBaseName(), section, name);
    if (!value) return {};
    return {true, *value};
}

std::int32_t ReadStoredSettingInteger(const std::string& section, const std::string& name,
                                      std::int32_t defaultValue) {
    auto read = TryReadStoredSettingInteger(section, name);
    return read.found ? read.value : defaultValue;
}

SettingRead<std::int32_t> TryReadSettingInteger(const std::string& section,
                                                const std::string& name) {
    auto value = platform::ReadStoredInteger(SettingsBaseName(), section, name);
    if (!value) return {};
    // A choice the program does not offer (a hand-edited "Pictures" of 99) would select
    // nothing the checks know, which may turn a check off; the default is the safe
    // reading. Booleans keep their rule: any value but 0 is true.
    const SettingDef* def = settings::Find(section, name);
    if (def != nullptr && def->type == SettingType::Integer && !settings::InRange(*def, *value))
        return {};
    return {true, *value};
}

std::int32_t ReadSettingInteger(const std::string& section, const std::string& name,
                                std::int32_t defaultValue) {
    auto read = TryReadSettingInteger(section, name);
    return read.found ? read.value : defaultValue;
}

void WriteSettingInteger(const std::string& section, const std::string& name, std::int32_t value) {
    (void)platform::WriteStoredInteger(SettingsBaseName(), section, name, value);
}

SettingRead<bool> TryReadSettingBool(const std::string& section, const std::string& name) {
    auto read = TryReadSettingInteger(section, name);
    return {read.found, read.found && read.value != 0};
}

bool ReadSettingBool(const std::string& section, const std::string& name, bool defaultValue) {
    auto read = TryReadSettingBool(section, name);
    return read.found ? read.value : defaultValue;
}

void WriteSettingBool(const std::string& section, const std::string& name, bool value) {
    WriteSettingInteger(section, name, value ? 1 : 0);
}

SettingRead<std::string> TryReadSettingText(const std::string& section, const std::string& name) {
    auto value = platform::ReadStoredText(SettingsBaseName(), section, name);
    if (!value) return {};
    return {true, std::move(*value)};
}

void WriteSettingText(const std::string& section, const std::string& name,
                      const std::string& value) {
    (void)platform::WriteStoredText(SettingsBaseName(), section, name, value);
}

}  // namespace gatemoor
