// The extension a type's definition names first: read from the definition's glob
// patterns alone, it must give what the database library gives for every type of this
// machine, and give way wherever the definition is not as expected.
#include <gtest/gtest.h>

#include <QMimeDatabase>
#include <QMimeType>
#include <optional>
#include <string>

#include "platform/QtText.h"
#include "util/MimeDefinitions.h"

namespace gatemoor {
namespace {

std::string Definition(const std::string& children) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<mime-type xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\" "
           "type=\"application/x-sample\">\n"
           "  <!--Created automatically by update-mime-database. DO NOT EDIT!-->\n"
           "  <comment>Sample</comment>\n  <comment xml:lang=\"de\">Probe &amp; Muster</comment>\n" +
           children + "</mime-type>\n";
}

TEST(MimeDefinitions, TheFirstSimpleSuffixInTheLibrarysOrder) {
    struct Case {
        const char* name;
        std::string definition;
        std::optional<std::string> suffix;
    };
    const Case cases[] = {
        {"one pattern", Definition("  <glob pattern=\"*.pdf\"/>\n"), "pdf"},
        {"the first of several", Definition("<glob pattern=\"*.tar.gz\"/><glob pattern=\"*.tgz\"/>"),
         "tar.gz"},
        {"a pattern with '*' leads the ones before it",
         Definition("<glob pattern=\"README\"/><glob pattern=\"*.txt\"/>"), "txt"},
        {"patterns that are no simple suffix are passed over",
         Definition("<glob pattern=\"*.JP?\"/><glob pattern=\"*.\"/><glob pattern=\"*.*\"/>"
                    "<glob pattern=\"*.c\"/>"),
         "c"},
        {"brackets count as part of a suffix, as the library counts them",
         Definition("<glob pattern=\"*.[ch]\"/><glob pattern=\"*.c\"/>"), "[ch]"},
        {"a delete-all drops what came before",
         Definition("<glob pattern=\"*.old\"/><glob-deleteall/><glob pattern=\"*.new\"/>"), "new"},
        {"attributes in any order, single quotes, entities",
         Definition("<glob weight='60' pattern='*.a&amp;b' case-sensitive=\"true\"/>"), "a&b"},
        {"patterns inside other elements do not count",
         Definition("<magic><match value=\"x\"><glob pattern=\"*.no\"/></match></magic>"
                    "<glob pattern=\"*.yes\"/>"),
         "yes"},
        {"a comment that looks like a pattern", Definition("<!-- <glob pattern=\"*.no\"/> -->"), ""},
        {"no pattern", Definition("<alias type=\"application/x-other\"/>"), ""},
        {"another encoding",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><mime-type type=\"a/b\">"
         "<glob pattern=\"*.x\"/></mime-type>",
         std::nullopt},
        {"character data", Definition("<comment><![CDATA[<glob pattern=\"*.x\"/>]]></comment>"),
         std::nullopt},
        {"a prefixed element", Definition("<m:glob pattern=\"*.x\"/>"), std::nullopt},
        {"a character reference", Definition("<glob pattern=\"*.&#120;\"/>"), std::nullopt},
        {"a root that is no type", "<mime-info><glob pattern=\"*.x\"/></mime-info>", std::nullopt},
        {"an attribute never closed", Definition("<glob pattern=\"*.x"), std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PreferredSuffixOfDefinition(c.definition), c.suffix);
    }
}

TEST(MimeDefinitions, EveryTypeOfThisMachineGetsTheLibrarysSuffix) {
    const QMimeDatabase database;
    const QList<QMimeType> types = database.allMimeTypes();
    if (types.isEmpty()) GTEST_SKIP() << "no MIME database on this machine";
    int read = 0;
    for (const QMimeType& type : types) {
        const std::string name = platform::FromQString(type.name());
        if (type.isDefault()) continue;  // the library names no suffix for it, nor do we ask
        const std::optional<std::string> suffix = PreferredSuffixOfDefinedType(name);
        if (!suffix) continue;
        ++read;
        EXPECT_EQ(*suffix, platform::FromQString(type.preferredSuffix())) << name;
    }
    EXPECT_GT(read, types.size() * 9 / 10) << "most definitions are read, not left to the library";
}

}  // namespace
}  // namespace gatemoor
