/*
 * Checks the shipped string table against the interface: every tr() text in the UI sources and
 * every translatable text in the forms must be a key in it, each value must keep its key's %n
 * placeholders and avoid some macOS wording, and the installed table must translate known keys and
 * pass unknown ones through. Keys are found by a small scanner over the source text and by reading
 * the form XML, with the source root taken from fakes::sourceRoot.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QXmlStreamReader>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "app/ui/StringTable.h"
#include "fakes/QtTestApplication.h"
#include "fakes/SourceTree.h"

using namespace orv;
namespace fs = std::filesystem;

namespace {

// The source tree this test was built from.
fs::path sourceDir() { return fakes::sourceRoot(); }

// Reads the whole file as bytes; a file that cannot be opened gives an empty string and so no
// keys.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The keys of every tr("..." "...") call: adjacent literals joined, C escapes read.
std::vector<std::string> keysInSource(const std::string& text) {
    std::vector<std::string> keys;
    size_t pos = 0;
    while ((pos = text.find("tr(", pos)) != std::string::npos) {
        // A match counts only when tr( starts a word, so str( or my_tr( are skipped.
        const bool wordStart = pos == 0 || !(isalnum(static_cast<unsigned char>(text[pos - 1])) || text[pos - 1] == '_');
        pos += 3;
        if (!wordStart) continue;
        std::string key;
        bool any = false;
        size_t i = pos;
        while (true) {
            while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
            // Stops at the first thing that is not a string literal; tr(name) gives no key because
            // no literal was seen.
            if (i >= text.size() || text[i] != '"') break;
            any = true;
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] != '\\') {
                    key += text[i];
                    continue;
                }
                const char e = text[++i];
                // Only \n and \t are turned into control characters; any other escaped character
                // is kept as it is, so \" adds a quote and does not end the literal. For tr("a"
                // "b\n") the key is "ab" followed by a newline.
                key += e == 'n' ? '\n' : e == 't' ? '\t' : e;
            }
            ++i;
        }
        if (any) keys.push_back(key);
    }
    return keys;
}

// Collects the text of each <string> element in a form unless it has notr="true" or is empty; a
// file that cannot be opened gives no keys.
std::vector<std::string> keysInForm(const fs::path& path) {
    std::vector<std::string> keys;
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly)) return keys;
    QXmlStreamReader xml(&file);
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement || xml.name() != QLatin1String("string")) continue;
        const bool untranslated = xml.attributes().value("notr") == QLatin1String("true");
        const QString text = xml.readElementText();
        if (!untranslated && !text.isEmpty()) keys.push_back(text.toStdString());
    }
    return keys;
}

// Gathers the distinct %-and-digit markers, so "%1 of %2" gives {%1, %2}; the pattern takes one
// digit, so %10 counts as %1.
std::set<QString> placeholders(const QString& text) {
    std::set<QString> found;
    auto it = QRegularExpression("%\\d").globalMatch(text);
    while (it.hasNext()) found.insert(it.next().captured());
    return found;
}

}  // namespace

TEST(StringTable, EveryTextOfTheInterfaceIsInTheShippedTable) {
    fakes::qtTestApplication();
    ASSERT_TRUE(fs::is_directory(sourceDir() / "src/app/ui")) << sourceDir();
    StringTable table;
    ASSERT_TRUE(table.loadTable());
    std::vector<std::string> keys;
    for (const auto& entry : fs::directory_iterator(sourceDir() / "src/app/ui")) {
        if (entry.path().extension() != ".cpp") continue;
        for (auto& k : keysInSource(readFile(entry.path()))) keys.push_back(k);
    }
    for (const auto& entry : fs::directory_iterator(sourceDir() / "resources/forms"))
        for (auto& k : keysInForm(entry.path())) keys.push_back(k);
    // More than 30 keys shows the scan actually reached the sources and forms; an empty scan would
    // otherwise pass the loop below.
    ASSERT_GT(keys.size(), 30u);  // the scan found the texts at all
    for (const auto& key : keys) {
        EXPECT_TRUE(table.strings().contains(QString::fromStdString(key))) << "missing from the table: \"" << key << "\"";
    }
}

TEST(StringTable, LinuxValuesKeepTheirPlaceholdersAndSpeakOfNoMac) {
    fakes::qtTestApplication();
    StringTable table;
    ASSERT_TRUE(table.loadTable());
    for (auto it = table.strings().begin(); it != table.strings().end(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        // Key and value must use the same set of markers, so every argument passed to the text
        // still has a place in the value.
        EXPECT_EQ(placeholders(it.key()), placeholders(it.value()));
        for (const char* word : {"Mac", "System Preferences", "Screen Recording"})
            EXPECT_FALSE(it.value().contains(word)) << it.value().toStdString();
    }
}

TEST(StringTable, InstalledTableAnswersLookupsAndLeavesUnknownTextsAlone) {
    fakes::qtTestApplication();
    StringTable* table = StringTable::installShared();
    ASSERT_FALSE(table->isEmpty());
    // The table maps this key to "OK"; a text in the table that keeps its wording, and one not in
    // any table, both come back unchanged.
    EXPECT_EQ(QCoreApplication::translate("MainViewController", "Open System Preferences"), "OK");
    EXPECT_EQ(QCoreApplication::translate("MainViewController", "Currently idle"), "Currently idle");
    EXPECT_EQ(QCoreApplication::translate("MainViewController", "Not in any table"), "Not in any table");
    QCoreApplication::removeTranslator(table);
    // With the translator removed the key comes back as written, so the "OK" above came from this
    // table.
    EXPECT_EQ(QCoreApplication::translate("MainViewController", "Open System Preferences"), "Open System Preferences");

    StringTable broken;
    // loadTable reports failure for a path that does not exist.
    EXPECT_FALSE(broken.loadTable(":/no/such/table.json"));
}
