#include "platform/wayland/wayland_tray_host.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QObject>

namespace {

const char* const WATCHER_SERVICE = "org.kde.StatusNotifierWatcher";
const char* const WATCHER_PATH = "/StatusNotifierWatcher";

QDBusMessage host_question() {
    QDBusMessage question = QDBusMessage::createMethodCall(
        QString::fromLatin1(WATCHER_SERVICE), QString::fromLatin1(WATCHER_PATH),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    question << QString::fromLatin1(WATCHER_SERVICE) << QStringLiteral("IsStatusNotifierHostRegistered");
    return question;
}

bool says_registered(const QDBusMessage& reply) {
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
           reply.arguments().first().value<QDBusVariant>().variant().toBool();
}

// Waits for a host: a watcher that appears (and registers its host a moment later), or a host that
// registers with the watcher there is. Asks the watcher each time, and calls `ready` once.
class TrayHostWatch : public QObject {
    Q_OBJECT

public:
    TrayHostWatch(QObject* context, std::function<void()> ready)
        : QObject(context), ready_(std::move(ready)),
          services_(QString::fromLatin1(WATCHER_SERVICE), QDBusConnection::sessionBus(),
                    QDBusServiceWatcher::WatchForRegistration) {
        connect(&services_, &QDBusServiceWatcher::serviceRegistered, this, &TrayHostWatch::ask);
        QDBusConnection::sessionBus().connect(
            QString(), QString::fromLatin1(WATCHER_PATH), QString::fromLatin1(WATCHER_SERVICE),
            QStringLiteral("StatusNotifierHostRegistered"), this, SLOT(ask()));
    }

    // Asked once at once, without waiting, so that the program starts with its icon when it can.
    bool registered_now() const {
        return says_registered(QDBusConnection::sessionBus().call(host_question(), QDBus::Block, 2000));
    }

public slots:
    void ask() {
        auto* call =
            new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(host_question()), this);
        connect(call, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* answered) {
            answered->deleteLater();
            if (done_ || !says_registered(answered->reply()))
                return;
            done_ = true;
            deleteLater();
            ready_();
        });
    }

private:
    std::function<void()> ready_;
    QDBusServiceWatcher services_;
    bool done_ = false;
};

} // namespace

void wayland_when_tray_host_ready(QObject* context, std::function<void()> ready) {
    // Watching before asking: a host that registers in between is not missed.
    auto* watch = new TrayHostWatch(context, ready);
    if (watch->registered_now()) {
        delete watch;
        ready();
    }
}

#include "wayland_tray_host.moc"
