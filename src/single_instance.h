#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

class QLocalServer;
class QLocalSocket;
class QLockFile;

// What another start of the program asks of the one already running.
enum class InstanceCommand {
    Show,          // a plain start: the running program says that it runs
    Quit,          // `--quit`
    Dictate,       // `--dictate`: a new dictation, as the chord starts it
    DictateAppend, // `--dictate-append`: as the append chord
};

namespace instance_protocol {
// The line a command travels as (without its line end), and back.
QByteArray word_of(InstanceCommand command);
std::optional<InstanceCommand> command_of(const QByteArray& word);
} // namespace instance_protocol

// One program per user and desktop session. The first start holds a lock file and listens on a local
// socket (a named pipe on Windows); later starts hand their command over to it through that socket and
// end. The lock, not the socket, decides who is first: a socket left behind by a killed program is
// removed by the next one to take the lock, and two starts at once never both listen.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    enum class Role {
        First,      // this process runs the program; commands of later starts arrive as signals
        HandedOver, // the running program took the command
        NoneRunning // nothing runs and this process was not to become the program
    };

    // `name`: the socket's and the lock file's name; session_name() is the program's.
    explicit SingleInstance(QString name, QObject* parent = nullptr);
    ~SingleInstance() override;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // The name for this user in this desktop session: short, without path characters.
    static QString session_name();

    // Hands `command` to the program running in this session, or, when none runs, becomes it (with
    // `become_first`). Needs the application object; blocks at most a few seconds. Throws UserError
    // when a program runs but does not answer.
    Role claim(InstanceCommand command, bool become_first = true);

signals:
    // A command of a later start, on the GUI thread, after that start got its answer.
    void command_received(InstanceCommand command);

private:
    enum class Handed { Yes, NobodyListens };
    Handed _hand_over(InstanceCommand command);
    bool _listen();
    void _serve(QLocalSocket* socket);

    const QString name_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer* server_ = nullptr;
};
