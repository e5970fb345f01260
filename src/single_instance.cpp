#include "single_instance.h"

#include "errors.h"
#include "platform/desktop_session.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QThread>
#include <QTimer>

namespace {

// A running program answers a command at once; a longer silence means it hangs.
const int ANSWER_WAIT_MS = 3000;
const int CONNECT_WAIT_MS = 1000;
// How long a start waits for a program that holds the lock without listening: one that is starting
// listens within moments, one that is quitting may take a few seconds to end its service.
const int LOCK_WAIT_MS = 15000;
const int LOCK_POLL_MS = 50;
const int MAX_LINE = 64;
const QByteArray ANSWER_OK = "ok";
const QByteArray ANSWER_UNKNOWN = "unknown";

const struct {
    InstanceCommand command;
    const char* word;
} WORDS[] = {
    {InstanceCommand::Show, "show"},
    {InstanceCommand::Quit, "quit"},
    {InstanceCommand::Dictate, "dictate"},
    {InstanceCommand::DictateAppend, "dictate-append"},
};

QString not_answering() {
    return QStringLiteral("실행 중인 Ondel이 응답하지 않습니다. 그 프로그램을 끝낸 뒤 다시 시도해주세요.");
}

} // namespace

namespace instance_protocol {

QByteArray word_of(InstanceCommand command) {
    for (const auto& entry : WORDS)
        if (entry.command == command)
            return entry.word;
    return QByteArray();
}

std::optional<InstanceCommand> command_of(const QByteArray& word) {
    for (const auto& entry : WORDS)
        if (word == entry.word)
            return entry.command;
    return std::nullopt;
}

} // namespace instance_protocol

SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {}

SingleInstance::~SingleInstance() {
    // Stop listening before the lock goes, so that the next start never finds the lock free while
    // this process still answers.
    delete server_;
    server_ = nullptr;
    lock_.reset();
}

QString SingleInstance::session_name() {
    // The socket's name is a file name in the temporary folder on Linux and a pipe name on Windows:
    // readable ASCII for whoever looks, and a hash of the whole key so that two users or sessions
    // whose names read alike still differ.
    const QString key = desktop_session_key();
    QString readable;
    for (const QChar c : key)
        readable += c.unicode() < 128 && c.isLetterOrNumber() ? c : QLatin1Char('_');
    readable.truncate(32);
    const QByteArray hash = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex().left(8);
    return QStringLiteral("ondel-%1-%2").arg(readable, QString::fromLatin1(hash));
}

SingleInstance::Role SingleInstance::claim(InstanceCommand command, bool become_first) {
    const QString lock_path = QDir(QDir::tempPath()).filePath(name_ + QStringLiteral(".lock"));
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        if (_hand_over(command) == Handed::Yes)
            return Role::HandedOver;
        // The lock file names its process: one left by a program that was killed is taken over.
        auto lock = std::make_unique<QLockFile>(lock_path);
        lock->setStaleLockTime(0);
        if (lock->tryLock(0)) {
            if (!become_first)
                return Role::NoneRunning;
            lock_ = std::move(lock);
            if (!_listen())
                throw UserError(
                    QStringLiteral("Ondel을 시작할 수 없습니다: 실행 확인용 통로(%1)를 열지 못했습니다.")
                        .arg(name_));
            return Role::First;
        }
        if (lock->error() != QLockFile::LockFailedError)
            throw UserError(QStringLiteral("Ondel을 시작할 수 없습니다: 잠금 파일(%1)을 만들지 못했습니다.")
                                .arg(QDir::toNativeSeparators(lock_path)));
        // Another start holds the lock and does not listen (yet, or any more).
        if (waited.elapsed() > LOCK_WAIT_MS)
            throw UserError(not_answering());
        QThread::msleep(LOCK_POLL_MS);
    }
}

SingleInstance::Handed SingleInstance::_hand_over(InstanceCommand command) {
    QLocalSocket socket;
    socket.connectToServer(name_);
    if (!socket.waitForConnected(CONNECT_WAIT_MS))
        return Handed::NobodyListens;
    socket.write(instance_protocol::word_of(command) + '\n');
    socket.flush();
    socket.waitForBytesWritten(ANSWER_WAIT_MS);
    QElapsedTimer waited;
    waited.start();
    while (!socket.canReadLine()) {
        const qint64 left = ANSWER_WAIT_MS - waited.elapsed();
        if (left <= 0)
            throw UserError(not_answering());
        // A program that closes the connection unanswered is ending: the start waits for its lock.
        if (!socket.waitForReadyRead(static_cast<int>(left)) &&
            socket.state() == QLocalSocket::UnconnectedState && !socket.canReadLine())
            return Handed::NobodyListens;
    }
    const QByteArray answer = socket.readLine(MAX_LINE).trimmed();
    if (answer != ANSWER_OK)
        throw UserError(QStringLiteral("실행 중인 Ondel이 이 명령을 받지 않았습니다. 같은 판의 Ondel인지 "
                                       "확인해주세요."));
    return Handed::Yes;
}

bool SingleInstance::_listen() {
    // The lock is held: a socket of that name is what a killed program left behind.
    QLocalServer::removeServer(name_);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(name_))
        return false;
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection())
            _serve(socket);
    });
    // A program that is quitting takes no more commands: a start meanwhile waits for the lock and
    // becomes the next program instead of handing its command to one that is ending.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this] {
        if (server_)
            server_->close();
    });
    return true;
}

void SingleInstance::_serve(QLocalSocket* socket) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // A client that says nothing is not waited for.
    QTimer::singleShot(ANSWER_WAIT_MS, socket, [socket] { socket->abort(); });
    auto read = [this, socket] {
        if (!socket->canReadLine()) {
            if (socket->bytesAvailable() > MAX_LINE)
                socket->abort();
            return;
        }
        const std::optional<InstanceCommand> command =
            instance_protocol::command_of(socket->readLine(MAX_LINE).trimmed());
        socket->write((command ? ANSWER_OK : ANSWER_UNKNOWN) + '\n');
        socket->flush();
        socket->disconnectFromServer();
        // The command runs after its answer is on its way: a quit must not end the process first.
        if (command)
            QMetaObject::invokeMethod(
                this, [this, c = *command] { emit command_received(c); }, Qt::QueuedConnection);
    };
    connect(socket, &QLocalSocket::readyRead, this, read);
    // The line may have come before the socket was taken from the server.
    read();
}
