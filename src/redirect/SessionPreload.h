// The per-user session preload: an environment.d entry that makes every program of the
// user's sessions load the redirection library.
//
//   $XDG_CONFIG_HOME/environment.d/60-gatemoor-preload.conf   (default ~/.config)
//   LD_PRELOAD=/path/to/libVornLspV6.so${LD_PRELOAD:+ $LD_PRELOAD}
//
// The systemd user manager reads it when a session starts, and graphical sessions hand
// its environment to every program they start. The line is also a valid POSIX shell
// assignment, so a shell outside such a session takes it over with
// `set -a; . <entry>; set +a`. Plain POSIX with no allocation: the preloaded library
// compiles it in, and so does inst_lsp, which works without the library.
#pragma once

#include <cstddef>

namespace gatemoor::redirect {

// The entry's path; false when it does not fit or no home folder is known.
bool PreloadEntryPath(char* out, std::size_t capacity);

// True when an entry of ours exists; `library` (when given) receives the library path
// that it preloads.
bool ReadPreloadEntry(char* library, std::size_t capacity);

// Writes the entry for this library path, replacing an older one (atomically, through a
// temporary file). False when the path cannot stand in LD_PRELOAD or in the entry (a
// blank, colon, quote, backslash, dollar sign or control character) or the file cannot
// be written.
bool WritePreloadEntry(const char* libraryPath);

// Removes the entry. True when no entry remains (also when there was none).
bool RemovePreloadEntry();

}  // namespace gatemoor::redirect
