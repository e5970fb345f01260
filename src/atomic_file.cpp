/*
 * Adapts Qt's path and byte types to the overload taking a filesystem path and a string view,
 * which does the writing.
 */
#include "atomic_file.h"

#include "atomic_write.h"

#include <QFile>

namespace {

std::filesystem::path native_path(const QString& path) {
#ifdef Q_OS_WIN
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

} // namespace

void write_file_atomically(const QString& path, const QByteArray& content) {
    // The view carries an explicit size, so null bytes in the content are kept.
    write_file_atomically(native_path(path),
                          std::string_view(content.constData(), static_cast<std::size_t>(content.size())));
}
