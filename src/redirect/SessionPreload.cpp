#include "redirect/SessionPreload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace gatemoor::redirect {
namespace {

constexpr char kEntryFile[] = "60-gatemoor-preload.conf";
constexpr char kHeader[] =
    "# Gatemoor: programs of this session load its redirection library, which steers\n"
    "# their POP3 connections to Gatemoor's mail screen. Removed by Gatemoor's\n"
    "# uninstaller and by `inst_lsp UVorn`.\n";
constexpr char kAssignment[] = "LD_PRELOAD=";
constexpr char kKeepOthers[] = "${LD_PRELOAD:+ $LD_PRELOAD}";
constexpr std::size_t kEntryMax = 8192;

bool Append(char* out, std::size_t capacity, std::size_t& used, const char* text) {
    const std::size_t length = std::strlen(text);
    if (used + length + 1 > capacity) return false;
    std::memcpy(out + used, text, length + 1);
    used += length;
    return true;
}

// The folder of the entry; false when no configuration folder is known.
bool EntryFolder(char* out, std::size_t capacity) {
    std::size_t used = 0;
    out[0] = '\0';
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
        return Append(out, capacity, used, config) &&
               Append(out, capacity, used, "/environment.d");
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return false;
    return Append(out, capacity, used, home) && Append(out, capacity, used, "/.config/environment.d");
}

// Characters that LD_PRELOAD splits at, or that the entry's shell-like syntax would
// read as something else.
bool UsableInEntry(const char* path) {
    if (path[0] != '/') return false;
    for (const char* c = path; *c; ++c) {
        const unsigned char byte = static_cast<unsigned char>(*c);
        if (byte < 0x20 || byte == 0x7F || std::strchr(" :\"'\\$`", byte)) return false;
    }
    return true;
}

bool MakeFolders(char* path) {
    for (char* slash = std::strchr(path + 1, '/');; slash = std::strchr(slash + 1, '/')) {
        if (slash) *slash = '\0';
        const bool ok = ::mkdir(path, 0755) == 0 || errno == EEXIST;
        if (slash) *slash = '/';
        if (!ok) return false;
        if (!slash) return true;
    }
}

bool WriteAll(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool PreloadEntryPath(char* out, std::size_t capacity) {
    if (capacity == 0 || !EntryFolder(out, capacity)) return false;
    std::size_t used = std::strlen(out);
    return Append(out, capacity, used, "/") && Append(out, capacity, used, kEntryFile);
}

bool ReadPreloadEntry(char* library, std::size_t capacity) {
    char path[4096];
    if (!PreloadEntryPath(path, sizeof path)) return false;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[kEntryMax + 1];
    std::size_t size = 0;
    for (;;) {
        const ssize_t n = ::read(fd, text + size, kEntryMax - size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size += static_cast<std::size_t>(n);
        if (size == kEntryMax) break;
    }
    ::close(fd);
    text[size] = '\0';
    // Ours: a line that assigns LD_PRELOAD a library path and keeps what was there.
    for (char* line = text; line && *line;) {
        char* end = std::strchr(line, '\n');
        if (end) *end = '\0';
        if (std::strncmp(line, kAssignment, sizeof kAssignment - 1) == 0) {
            const char* value = line + sizeof kAssignment - 1;
            const char* keep = std::strstr(value, kKeepOthers);
            if (!keep || keep == value || std::strcmp(keep, kKeepOthers) != 0) return false;
            const std::size_t length = static_cast<std::size_t>(keep - value);
            if (library) {
                if (length + 1 > capacity) return false;
                std::memcpy(library, value, length);
                library[length] = '\0';
            }
            return true;
        }
        line = end ? end + 1 : nullptr;
    }
    return false;
}

bool WritePreloadEntry(const char* libraryPath) {
    if (!libraryPath || !UsableInEntry(libraryPath)) return false;
    char folder[4096];
    char path[4200];
    char temporary[4300];
    if (!EntryFolder(folder, sizeof folder) || !MakeFolders(folder)) return false;
    std::size_t used = 0;
    if (!PreloadEntryPath(path, sizeof path) || !Append(temporary, sizeof temporary, used, path) ||
        !Append(temporary, sizeof temporary, used, ".new"))
        return false;
    char text[kEntryMax];
    used = 0;
    if (!Append(text, sizeof text, used, kHeader) || !Append(text, sizeof text, used, kAssignment) ||
        !Append(text, sizeof text, used, libraryPath) ||
        !Append(text, sizeof text, used, kKeepOthers) || !Append(text, sizeof text, used, "\n"))
        return false;
    const int fd = ::open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    const bool written = WriteAll(fd, text, used) && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !written || ::rename(temporary, path) != 0) {
        ::unlink(temporary);
        return false;
    }
    return true;
}

bool RemovePreloadEntry() {
    char path[4200];
    if (!PreloadEntryPath(path, sizeof path)) return false;
    return ::unlink(path) == 0 || errno == ENOENT;
}

}  // namespace gatemoor::redirect
