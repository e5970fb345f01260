#include "atomic_file.h"

#include "errors.h"

#include <QFileInfo>
#include <QSaveFile>

void write_file_atomically(const QString& path, const QByteArray& content) {
    QSaveFile file(path);
    const QString name = QFileInfo(path).fileName();
    if (!file.open(QIODevice::WriteOnly))
        throw UserError(QStringLiteral("%1 파일을 저장할 수 없습니다: %2").arg(name, file.errorString()));
    if (file.write(content) != content.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        throw UserError(QStringLiteral("%1 파일을 저장할 수 없습니다: %2").arg(name, reason));
    }
    if (!file.commit())
        throw UserError(QStringLiteral("%1 파일을 저장할 수 없습니다: %2").arg(name, file.errorString()));
}
