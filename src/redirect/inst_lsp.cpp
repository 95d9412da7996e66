// inst_lsp: takes the redirection library out of the user's sessions.
//
//   inst_lsp UVorn     removes the session preload entry
//
// It works without the library file: the program starts it when the library cannot be
// loaded any more, so that no session keeps preloading a library that is gone.
#include <strings.h>

#include <cstdio>

#include "redirect/SessionPreload.h"

int main(int argc, char** argv) {
    if (argc != 2 || ::strcasecmp(argv[1], "UVorn") != 0) {
        std::fprintf(stderr,
                     "usage: inst_lsp UVorn\n"
                     "Removes Gatemoor's redirection library from the user's sessions.\n");
        return 2;
    }
    char path[4200];
    if (!gatemoor::redirect::PreloadEntryPath(path, sizeof path)) {
        std::fprintf(stderr, "inst_lsp: no configuration folder (HOME is not set)\n");
        return 1;
    }
    const bool present = gatemoor::redirect::ReadPreloadEntry(nullptr, 0);
    if (!gatemoor::redirect::RemovePreloadEntry()) {
        std::perror(path);
        return 1;
    }
    std::printf(present ? "removed the session preload %s\n" : "no session preload at %s\n", path);
    return 0;
}
