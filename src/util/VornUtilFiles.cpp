#include "util/VornUtilFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/ProgramFolder.h"
#include "util/VornUtil.h"

namespace gatemoor {

namespace fs = std::filesystem;

namespace {

constexpr int kUniqueSuffixLength = 5;
// Names drawn before CreateUniqueFile gives up; with five random letters and digits a
// second clash is already unlikely.
constexpr int kCreateAttempts = 16;

// Wildcard match with backtracking to the last `*` only, so it stays linear-ish.
bool MaskMatches(std::string_view mask, std::string_view name) {
    std::size_t m = 0;
    std::size_t n = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (n < name.size()) {
        if (m < mask.size() && (mask[m] == '?' || AsciiLower(mask[m]) == AsciiLower(name[n]))) {
            ++m;
            ++n;
        } else if (m < mask.size() && mask[m] == '*') {
            star = m++;
            resume = n;
        } else if (star != std::string_view::npos) {
            m = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == '*')
        ++m;
    return m == mask.size();
}

std::string JoinPath(std::string_view folder, std::string_view name) {
    std::string path(folder);
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
}

void FindIn(const std::string& folder, std::string_view mask, bool recurse, int limit,
            std::vector<std::string>& list, int& added) {
    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code typeError;
        const std::string name = it->path().filename().string();
        // Subfolders reached through links are not entered: a link may point back up.
        if (recurse && it->is_directory(typeError) && !it->is_symlink(typeError)) {
            folders.push_back(name);
        } else if (it->is_regular_file(typeError) && MaskMatches(mask, name)) {
            files.push_back(name);
        }
    }
    std::sort(files.begin(), files.end());
    std::sort(folders.begin(), folders.end());
    for (const auto& name : files) {
        if (limit > 0 && added >= limit) return;
        list.push_back(JoinPath(folder, name));
        ++added;
    }
    for (const auto& name : folders) {
        if (limit > 0 && added >= limit) return;
        FindIn(JoinPath(folder, name), mask, recurse, limit, list, added);
    }
}

// The length of the well-formed UTF-8 sequence at `at` for a character from U+00A0 on
// (letters of every script, no control characters); 0 when there is none.
std::size_t Utf8LetterLength(std::string_view text, std::size_t at) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte(at);
    std::size_t length = 0;
    char32_t c = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        c = (c << 6) | (byte(at + i) & 0x3F);
    }
    const char32_t smallest[] = {0, 0, 0xA0, 0x800, 0x10000};
    if (c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return length;
}

// Keeps the file-name characters of ASCII and the UTF-8 letters, drops every other byte.
void KeepFileNameCharacters(std::string& name) {
    std::string kept;
    kept.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        if (IsFileNameChar(name[i])) {
            kept.push_back(name[i++]);
        } else if (const std::size_t length = Utf8LetterLength(name, i); length > 0) {
            kept.append(name, i, length);
            i += length;
        } else {
            ++i;
        }
    }
    name = std::move(kept);
}

}  // namespace

std::string TempFolder() {
    std::error_code error;
    std::string folder = fs::temp_directory_path(error).string();
    if (error || folder.empty()) folder = "/tmp";
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

namespace {

// The name part of a unique path: blanks to "_" unless kept, only file-name characters.
std::string UniqueBase(std::string_view name, bool keepBlanks) {
    std::string base(name);
    if (!keepBlanks) std::replace(base.begin(), base.end(), ' ', '_');
    KeepFileNameCharacters(base);
    return base;
}

std::string FolderWithSlash(std::string_view folder) {
    std::string dir = folder.empty() ? TempFolder() : std::string(folder);
    if (dir.back() != '/') dir.push_back('/');
    return dir;
}

std::string SuffixedPath(const std::string& dir, const std::string& base, std::string_view extension) {
    return dir + base + "(" + RandomAlphanumeric(kUniqueSuffixLength) + ")" + std::string(extension);
}

}  // namespace

bool GetUniquePath(std::string_view folder, std::string_view name, std::string_view extension,
                   std::string& path, bool keepBlanks) {
    const std::string base = UniqueBase(name, keepBlanks);
    const std::string dir = FolderWithSlash(folder);
    std::error_code error;
    if (!fs::is_directory(dir, error)) {
        path = dir + base + std::string(extension);
        return platform::EnsureFolder(dir);
    }
    do {
        path = SuffixedPath(dir, base, extension);
        // An entry that cannot even be looked at counts as free; creating it will tell.
    } while (fs::exists(fs::symlink_status(path, error)));
    return true;
}

std::FILE* CreateUniqueFile(std::string_view folder, std::string_view name,
                            std::string_view extension, std::string& path) {
    // The creation itself tells whether a name is free (O_EXCL, which follows no link)
    // and whether the folder is there: nothing is looked at before it.
    const std::string base = UniqueBase(name, false);
    const std::string dir = FolderWithSlash(folder);
    bool folderMade = false;
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        path = SuffixedPath(dir, base, extension);
        errno = 0;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            if (std::FILE* file = ::fdopen(fd, "wb")) return file;
            const int error = errno;
            ::close(fd);
            ::unlink(path.c_str());
            errno = error != 0 ? error : EIO;
            return nullptr;
        }
        if (errno == ENOENT && !folderMade) {
            folderMade = true;
            if (!platform::EnsureFolder(dir)) {
                errno = ENOENT;
                return nullptr;
            }
            continue;
        }
        if (errno != EEXIST) {
            if (errno == 0) errno = EIO;
            return nullptr;
        }
    }
    errno = EEXIST;
    return nullptr;
}

int FindFiles(std::string_view folder, std::string_view mask, bool recurse, int limit,
              std::vector<std::string>& list) {
    const std::string_view effective = mask == "*.*" ? std::string_view("*") : mask;
    int added = 0;
    std::string start(folder);
    while (start.size() > 1 && start.back() == '/')
        start.pop_back();
    FindIn(start, effective, recurse, limit, list, added);
    return added;
}

}  // namespace gatemoor
