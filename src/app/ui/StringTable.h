#pragma once

#include <QHash>
#include <QString>
#include <QTranslator>

namespace orv {

// The application's string table: every user-visible text is looked up with its English
// text as the key. Keys missing from the table show as they are.
class StringTable : public QTranslator {
public:
    static constexpr const char* kResource = ":/translations/strings.json";

    // Loads the table from the JSON object at `resource`; false when it cannot be read.
    bool loadTable(const QString& resource = kResource);
    // Loads the shipped table and installs it into the running application.
    static StringTable* installShared();

    bool isEmpty() const override { return strings_.isEmpty(); }
    QString translate(const char* context, const char* sourceText, const char* disambiguation = nullptr,
                      int n = -1) const override;
    const QHash<QString, QString>& strings() const { return strings_; }

private:
    QHash<QString, QString> strings_;
};

}  // namespace orv
