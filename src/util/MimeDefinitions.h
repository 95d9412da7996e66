// The extension this machine's shared MIME database names first for a type, read from
// the type's own definition file: its glob patterns alone. The database library reads
// the whole definition for it, descriptions in every language included (about 600,000
// instructions a type); this reads the patterns under the same rules, and gives way to
// the library whenever a definition is not where or as it expects.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gatemoor {

// The first simple suffix ("*.pdf" gives "pdf") among a definition's top-level glob
// patterns, in the library's order: a <glob-deleteall/> drops the patterns before it,
// duplicates count once, and the first pattern that starts with '*' leads. Empty when
// there is none; nullopt for a text this reader does not follow (another encoding,
// character data sections, prefixed or unknown markup, entities other than the five
// predefined ones, a root that is no <mime-type>).
[[nodiscard]] std::optional<std::string> PreferredSuffixOfDefinition(std::string_view definition);

// PreferredSuffixOfDefinition of the definition file of a type the database lists under
// this (canonical) name, looked up in the database folders in the library's order (the
// user's first); nullopt when a folder has no binary cache (the library then reads its
// packages instead) or no folder has the file.
[[nodiscard]] std::optional<std::string> PreferredSuffixOfDefinedType(const std::string& name);

}  // namespace gatemoor
