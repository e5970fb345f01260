/*
 * Installs the first qtbase_ko file that loads, trying the folder beside the executable before
 * Qt's own.
 */
#include "ui_locale.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QTranslator>

namespace ui_locale {

bool install_qt_translation(QCoreApplication& app) {
    // installTranslator takes no ownership; the parent `app` keeps the translator alive for as
    // long as its texts are needed.
    auto* translator = new QTranslator(&app);
    const QStringList folders = {
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("translations")),
        QLibraryInfo::location(QLibraryInfo::TranslationsPath)};
    for (const QString& folder : folders) {
        if (translator->load(QStringLiteral("qtbase_ko"), folder)) {
            QCoreApplication::installTranslator(translator);
            return true;
        }
    }
    delete translator;
    return false;
}

} // namespace ui_locale
