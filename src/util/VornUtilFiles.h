// File names: the temporary folder, unique names for new files, and finding files by
// mask.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace gatemoor {

// The platform's temporary folder, without a trailing separator.
[[nodiscard]] std::string TempFolder();

// A path for a new file: folder + name + "(" + 5 random letters and digits + ")" +
// extension, drawn again until nothing has that path; when the folder does not exist
// it is created and the name goes without the suffix. An empty folder means
// TempFolder(). Unless `keepBlanks` the name's blanks become "_"; bytes that are
// neither file-name characters nor part of a UTF-8 letter (U+00A0 and up) are always
// dropped from it, so names in other scripts stay readable. False (with `path` set all
// the same) when the folder could not be created.
bool GetUniquePath(std::string_view folder, std::string_view name, std::string_view extension,
                   std::string& path, bool keepBlanks = false);

// Creates a new file named as GetUniquePath names them when the folder is there (name,
// random suffix, extension; `path` says which), open for writing; a missing folder is
// made, with its parents, when the creation finds none. A name that is taken (another
// screening may have drawn it) is drawn again, so no file is ever opened twice. Null,
// with errno set and `path` the last one tried, when no file could be created.
[[nodiscard]] std::FILE* CreateUniqueFile(std::string_view folder, std::string_view name,
                                          std::string_view extension, std::string& path);

// Appends the full paths of the files in `folder` whose names match `mask` (`*` any
// run, `?` any one character, ASCII case ignored; "*.*" matches every name), in name
// order, then those of its subfolders when `recurse`. Stops after adding `limit` paths
// (no limit when `limit` <= 0). Unreadable folders are passed over. Returns the number
// of paths added.
int FindFiles(std::string_view folder, std::string_view mask, bool recurse, int limit,
              std::vector<std::string>& list);

}  // namespace gatemoor
