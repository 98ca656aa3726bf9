/*
 * Loads the JSON string table from the Qt resource into a hash and serves it as a QTranslator.
 * Every lookup matches on the exact source text, ignoring context, disambiguation and plural
 * count.
 */
#include "app/ui/StringTable.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include "OVLCommon/OVLLogger.h"

static void initStringTableResources() { Q_INIT_RESOURCE(resources); }

namespace orv {

bool StringTable::loadTable(const QString& resource) {
    // Registers the resources compiled into this code so the ":/" path resolves.
    initStringTableResources();
    QFile file(resource);
    if (!file.open(QIODevice::ReadOnly)) return false;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        OVLLogMessage(this, "ERROR: the string table is not a JSON object: " + error.errorString().toStdString());
        return false;
    }
    // The old table is cleared only after a successful parse, so a failed reload keeps it.
    strings_.clear();
    const QJsonObject table = document.object();
    for (auto it = table.begin(); it != table.end(); ++it) {
        const QString value = it.value().toString();
        // An empty value means "the key as it is".
        strings_.insert(it.key(), value.isEmpty() ? it.key() : value);
    }
    return true;
}

StringTable* StringTable::installShared() {
    // Created and loaded once, on the first call; later calls only install it again.
    static StringTable* table = [] {
        auto* t = new StringTable();
        t->loadTable();
        return t;
    }();
    if (QCoreApplication::instance()) QCoreApplication::installTranslator(table);
    return table;
}

QString StringTable::translate(const char*, const char* sourceText, const char*, int) const {
    if (!sourceText) return {};
    const auto it = strings_.constFind(QString::fromUtf8(sourceText));
    // An empty result tells Qt there is no translation, so it shows the source text.
    return it == strings_.constEnd() ? QString() : it.value();
}

}  // namespace orv
