// Starting with the desktop session: an XDG autostart entry named "Vornsmithy Security"
// whose Exec= is the program's path in double quotes followed by " -Minimize".
#pragma once

#include <string>

namespace gatemoor {

inline constexpr const char* kAutoStartName = "Vornsmithy Security";
inline constexpr const char* kAutoStartFileName = "vornsmithy-security.desktop";

class TAutoStart {
public:
    // `programPath` empty: the running executable. `folder` empty: $XDG_CONFIG_HOME/autostart,
    // else ~/.config/autostart.
    explicit TAutoStart(std::string programPath = {}, std::string folder = {});

    // True when the entry exists with a non-empty Exec= and is not hidden; false on any
    // read error.
    [[nodiscard]] bool IsEnabled() const;
    // Writes the entry (replacing one that exists); false when it cannot be written or
    // the path cannot be expressed in an entry (a line break in it).
    bool Enable();
    // Removes the entry; true when none is left.
    bool Disable();

    [[nodiscard]] std::string EntryPath() const { return folder_ + "/" + kAutoStartFileName; }
    [[nodiscard]] const std::string& ProgramPath() const { return programPath_; }

    // The Exec= value for a program path: quoted as a desktop entry argument (a double
    // quote, backquote, dollar sign or backslash gets a backslash before it inside the
    // quotes, "%" is doubled), then escaped as a string value (each backslash doubled),
    // then " -Minimize".
    [[nodiscard]] static std::string ExecLine(const std::string& programPath);
    [[nodiscard]] static std::string DefaultFolder();

private:
    std::string programPath_;
    std::string folder_;
};

}  // namespace gatemoor
