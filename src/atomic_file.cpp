#include "atomic_file.h"

#include "errors.h"

#include <QFileInfo>
#include <QSaveFile>

namespace {

[[noreturn]] void fail(QSaveFile& file, const QString& path) {
    QString reason = file.errorString();
    // A short write on a full disk leaves Qt with no better text than this.
    if (reason.isEmpty() || reason == QLatin1String("Unknown error"))
        reason = QStringLiteral("디스크에 쓸 수 없습니다(공간 부족 등)");
    file.cancelWriting();
    throw UserError(
        QStringLiteral("%1 파일을 저장할 수 없습니다: %2").arg(QFileInfo(path).fileName(), reason));
}

} // namespace

void write_file_atomically(const QString& path, const QByteArray& content) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        fail(file, path);
    if (file.write(content) != content.size())
        fail(file, path);
    // QSaveFile::commit() in Qt 5 does not notice a failure of the final flush of its buffer (a full
    // disk) and would rename the short temporary file over the old one: flush first and check.
    if (!file.flush())
        fail(file, path);
    if (!file.commit())
        fail(file, path);
}
