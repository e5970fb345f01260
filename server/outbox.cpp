#include "outbox.h"

#include "errors.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <sodium.h>

Outbox::Outbox(std::string dir) : dir_(std::move(dir)) {
    const QString path = QString::fromStdString(dir_);
    if (QFileInfo(path).isDir())
        return;
    if (!QDir().mkpath(path))
        throw UserError("메일 보관 폴더를 만들 수 없습니다: " + dir_);
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

std::string Outbox::send_verification(const std::string& email, const std::string& name,
                                      const std::string& link) {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Time first so that a directory listing is in sending order; the random part keeps names unique.
    const QString file = QStringLiteral("%1-%2.eml")
                             .arg(now.toString(QStringLiteral("yyyyMMdd'T'HHmmss.zzz'Z'")))
                             .arg(randombytes_uniform(1000000000), 9, 10, QLatin1Char('0'));
    const std::string text = "From: Ondel <no-reply@localhost>\n"
                             "To: " +
                             email +
                             "\n"
                             "Subject: [Ondel] 이메일 인증\n"
                             "Date: " +
                             now.toString(Qt::RFC2822Date).toStdString() +
                             "\n"
                             "Content-Type: text/plain; charset=UTF-8\n"
                             "\n" +
                             name +
                             "님, Ondel 가입을 환영합니다.\n"
                             "\n"
                             "아래 링크를 열어 이메일 인증을 마친 뒤 로그인해주세요.\n"
                             "\n" +
                             link +
                             "\n"
                             "\n"
                             "직접 가입하지 않았다면 이 메일을 무시하세요.\n";
    const QString path = QDir(QString::fromStdString(dir_)).filePath(file);
    // Whole or not at all: a reader of the outbox never sees half a mail.
    QSaveFile out(path);
    const QByteArray bytes = QByteArray::fromStdString(text);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
        throw UserError("인증 메일을 저장할 수 없습니다: " + out.errorString().toStdString());
    return path.toStdString();
}
