#include "platform/wayland/portal_hotkey_hook.h"

#include "errors.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QMap>
#include <QSet>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QVariantMap>
#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

namespace {

const QString PORTAL_SERVICE = QStringLiteral("org.freedesktop.portal.Desktop");
const QString PORTAL_PATH = QStringLiteral("/org/freedesktop/portal/desktop");
const QString SHORTCUTS_INTERFACE = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
// A portal answers within a second, a cold start included, unless it asks the user (newer KDE) first;
// one that has not answered after a minute is stuck.
constexpr int RESPONSE_TIMEOUT_MS = 60 * 1000;

// One entry of the portal's a(sa{sv}) shortcut lists.
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};
using PortalShortcuts = QList<PortalShortcut>;

} // namespace

Q_DECLARE_METATYPE(PortalShortcut)
Q_DECLARE_METATYPE(PortalShortcuts)

namespace {

QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut) {
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut) {
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

QVariantMap map_of(const QVariant& value) {
    return value.canConvert<QDBusArgument>() ? qdbus_cast<QVariantMap>(value.value<QDBusArgument>())
                                             : value.toMap();
}

QString path_of(const QVariant& value) {
    return value.canConvert<QDBusObjectPath>() ? value.value<QDBusObjectPath>().path() : value.toString();
}

} // namespace

QString portal_trigger(const hotkey::Chord& chord) {
    QStringList parts;
    if (chord.modifiers & hotkey::MOD_CTRL)
        parts << QStringLiteral("CTRL");
    if (chord.modifiers & hotkey::MOD_SHIFT)
        parts << QStringLiteral("SHIFT");
    if (chord.modifiers & hotkey::MOD_ALT)
        parts << QStringLiteral("ALT");
    if (chord.modifiers & hotkey::MOD_SUPER)
        parts << QStringLiteral("LOGO");
    parts << hotkey::xkb_key_name(chord.key);
    return parts.join(QLatin1Char('+'));
}

// The process's portal sessions, one per chord. A session is the desktop's shortcut component
// "ondel_<chord>" (with no host application id the desktop names it after the session token): KDE keeps
// a chord's keys for its component also after the session ends, so only the same component gets them
// again. Per chord, so that adding or removing one leaves the others' sessions, and their key presses
// under way, alone. The object lives on a thread of its own, where every D-Bus answer and signal
// arrives; the registrations are shared with the GUI thread under a lock, which is also held while
// callbacks run, so that none runs once unhook_all has returned.
class PortalSession : public QObject {
    Q_OBJECT

public:
    static PortalSession& instance();

    // GUI thread.
    void add(PortalHotkeyHook* owner, int generation, const QString& text, const hotkey::Chord& chord,
             std::function<void()> callback);
    void remove(PortalHotkeyHook* owner);
    bool settled() {
        std::lock_guard<std::mutex> lock(mutex_);
        return settled_;
    }

private slots:
    void _on_response(const QDBusMessage& message);
    void _on_activated(const QDBusMessage& message);
    void _on_deactivated(const QDBusMessage& message);

private:
    struct Registration {
        PortalHotkeyHook* owner;
        int generation;
        QString text; // as registered
        QString id;   // the canonical chord, the shortcut's name
        QString trigger;
        std::function<void()> callback;
        bool told = false; // its failure went to the owner
    };
    // What the thread waits for: a reply to a call or the Response signal of a request.
    enum class Waiting { Nothing, Check, Close, Create, Bind, Verify };

    PortalSession();
    void _changed();
    // Brings the sessions in line with the registrations, one exchange at a time.
    void _reconcile();
    void _check_portal();
    void _close_session(const QString& id);
    void _create_session(const QString& id, const QString& trigger);
    void _bind_shortcut();
    void _verify_keys();
    // Starts a portal request: `call` is sent once its Response signal is listened to.
    void _request(Waiting what, QDBusMessage call);
    void _request_failed(uint code);
    void _done();
    // Tells each owner of a registration not told yet why it does not work, if it does not.
    void _tell_failures();
    PortalShortcuts _shortcut() const;
    QString _keyless() const;

    QThread thread_;
    QDBusConnection bus_ = QDBusConnection::sessionBus();

    std::mutex mutex_;
    std::vector<Registration> registrations_; // guarded by mutex_
    bool settled_ = true;                     // guarded by mutex_
    int changes_ = 0;                         // guarded by mutex_: registrations and removals so far
    bool stopped_ = false;                    // guarded by mutex_

    // Session thread only.
    Waiting waiting_ = Waiting::Nothing;
    QString request_path_;
    QTimer* response_timer_ = nullptr;
    int requests_ = 0;
    std::optional<bool> available_;
    // The open session of each chord, by the chord's id; why the chords that do not work fail.
    QMap<QString, QString> sessions_;
    QMap<QString, QString> failed_;
    // The chord whose session is being set up, and its trigger.
    QString creating_;
    QString creating_trigger_;
    // Chords held down now: the portal repeats Activated while a key repeats.
    QSet<QString> held_;
};

PortalSession& PortalSession::instance() {
    // Never destroyed: the thread ends with the application object, and hooks that outlive it (the
    // program's own, a static) still find the object.
    static PortalSession* session = [] {
        auto* s = new PortalSession;
        qAddPostRoutine([] {
            PortalSession& self = PortalSession::instance();
            {
                std::lock_guard<std::mutex> lock(self.mutex_);
                self.stopped_ = true;
            }
            self.thread_.quit();
            self.thread_.wait();
        });
        return s;
    }();
    return *session;
}

PortalSession::PortalSession() {
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<PortalShortcuts>();
    thread_.setObjectName(QStringLiteral("ondel-portal-shortcuts"));
    moveToThread(&thread_);
    thread_.start();
    QMetaObject::invokeMethod(
        this,
        [this] {
            response_timer_ = new QTimer(this);
            response_timer_->setSingleShot(true);
            connect(response_timer_, &QTimer::timeout, this, [this] { _request_failed(2); });
            bus_.connect(QString(), PORTAL_PATH, SHORTCUTS_INTERFACE, QStringLiteral("Activated"), this,
                         SLOT(_on_activated(QDBusMessage)));
            bus_.connect(QString(), PORTAL_PATH, SHORTCUTS_INTERFACE, QStringLiteral("Deactivated"), this,
                         SLOT(_on_deactivated(QDBusMessage)));
        },
        Qt::QueuedConnection);
}

void PortalSession::add(PortalHotkeyHook* owner, int generation, const QString& text,
                        const hotkey::Chord& chord, std::function<void()> callback) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        registrations_.push_back(
            {owner, generation, text, hotkey::to_string(chord), portal_trigger(chord), std::move(callback)});
    }
    _changed();
}

void PortalSession::remove(PortalHotkeyHook* owner) {
    std::vector<Registration> removed; // the callbacks end outside the lock
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto end = std::stable_partition(registrations_.begin(), registrations_.end(),
                                         [owner](const Registration& r) { return r.owner != owner; });
        std::move(end, registrations_.end(), std::back_inserter(removed));
        registrations_.erase(end, registrations_.end());
        if (removed.empty())
            return;
    }
    _changed();
}

void PortalSession::_changed() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_)
            return;
        settled_ = false;
        ++changes_;
    }
    QMetaObject::invokeMethod(
        this, [this] { _reconcile(); }, Qt::QueuedConnection);
}

void PortalSession::_reconcile() {
    if (waiting_ != Waiting::Nothing)
        return; // the exchange under way calls again when it ends
    if (!available_) {
        _check_portal();
        return;
    }
    QMap<QString, QString> wanted; // id -> trigger
    int seen_changes = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Registration& r : registrations_)
            wanted.insert(r.id, r.trigger);
        seen_changes = changes_;
    }
    if (*available_) {
        for (auto it = sessions_.cbegin(); it != sessions_.cend(); ++it)
            if (!wanted.contains(it.key())) {
                _close_session(it.key());
                return;
            }
        for (auto it = failed_.begin(); it != failed_.end();)
            it = wanted.contains(it.key()) ? std::next(it) : failed_.erase(it);
        for (auto it = wanted.cbegin(); it != wanted.cend(); ++it)
            if (!sessions_.contains(it.key()) && !failed_.contains(it.key())) {
                _create_session(it.key(), it.value());
                return;
            }
    }
    _tell_failures();
    std::lock_guard<std::mutex> lock(mutex_);
    // A change made meanwhile has its own reconciliation queued.
    settled_ = changes_ == seen_changes;
}

void PortalSession::_check_portal() {
    waiting_ = Waiting::Check;
    QDBusMessage get = QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << SHORTCUTS_INTERFACE << QStringLiteral("version");
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(get, RESPONSE_TIMEOUT_MS), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        // No portal, or one whose desktop offers no global shortcuts (sway, GNOME 43).
        available_ = !call->isError();
        _done();
    });
}

void PortalSession::_close_session(const QString& id) {
    waiting_ = Waiting::Close;
    const QDBusMessage close = QDBusMessage::createMethodCall(
        PORTAL_SERVICE, sessions_.take(id), QStringLiteral("org.freedesktop.portal.Session"),
        QStringLiteral("Close"));
    failed_.remove(id);
    held_.remove(id);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(close, RESPONSE_TIMEOUT_MS), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        // A session the portal closed by itself is gone as well.
        _done();
    });
}

// The session token names the desktop's component: letters, digits and "_" only.
static QString token_of(const QString& id) {
    QString token = QStringLiteral("ondel_") + id;
    for (QChar& c : token)
        if (!c.isLetterOrNumber())
            c = QLatin1Char('_');
    return token;
}

PortalShortcuts PortalSession::_shortcut() const {
    return {{creating_,
             {{QStringLiteral("description"), QStringLiteral("Ondel: %1").arg(hotkey::label_of(creating_))},
              {QStringLiteral("preferred_trigger"), creating_trigger_}}}};
}

void PortalSession::_create_session(const QString& id, const QString& trigger) {
    creating_ = id;
    creating_trigger_ = trigger;
    QDBusMessage create = QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH, SHORTCUTS_INTERFACE,
                                                         QStringLiteral("CreateSession"));
    // Debian 12's portal registers only the shortcuts passed here.
    create << QVariantMap{{QStringLiteral("handle_token"), QStringLiteral("ondel_%1").arg(++requests_)},
                          {QStringLiteral("session_handle_token"), token_of(id)},
                          {QStringLiteral("shortcuts"), QVariant::fromValue(_shortcut())}};
    _request(Waiting::Create, create);
}

void PortalSession::_bind_shortcut() {
    QDBusMessage bind = QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH, SHORTCUTS_INTERFACE,
                                                       QStringLiteral("BindShortcuts"));
    bind << QVariant::fromValue(QDBusObjectPath(sessions_.value(creating_)))
         << QVariant::fromValue(_shortcut()) << QString()
         << QVariantMap{{QStringLiteral("handle_token"), QStringLiteral("ondel_%1").arg(++requests_)}};
    _request(Waiting::Bind, bind);
}

void PortalSession::_request(Waiting what, QDBusMessage call) {
    waiting_ = what;
    QString sender = bus_.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString token =
        map_of(call.arguments().constLast()).value(QStringLiteral("handle_token")).toString();
    request_path_ = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
    // Listened to before the call, so that no answer can come first.
    bus_.connect(QString(), request_path_, QStringLiteral("org.freedesktop.portal.Request"),
                 QStringLiteral("Response"), this, SLOT(_on_response(QDBusMessage)));
    response_timer_->start(RESPONSE_TIMEOUT_MS);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, RESPONSE_TIMEOUT_MS), this);
    const QString path = request_path_;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, path](QDBusPendingCallWatcher* reply) {
        reply->deleteLater();
        if (path != request_path_)
            return;
        if (reply->isError()) {
            _request_failed(2);
            return;
        }
        // An older portal may choose the request's path itself.
        const QString actual = QDBusPendingReply<QDBusObjectPath>(*reply).value().path();
        if (!actual.isEmpty() && actual != request_path_) {
            bus_.disconnect(QString(), request_path_, QStringLiteral("org.freedesktop.portal.Request"),
                            QStringLiteral("Response"), this, SLOT(_on_response(QDBusMessage)));
            request_path_ = actual;
            bus_.connect(QString(), request_path_, QStringLiteral("org.freedesktop.portal.Request"),
                         QStringLiteral("Response"), this, SLOT(_on_response(QDBusMessage)));
        }
    });
}

void PortalSession::_on_response(const QDBusMessage& message) {
    if (message.path() != request_path_ || message.arguments().size() < 2)
        return;
    bus_.disconnect(QString(), request_path_, QStringLiteral("org.freedesktop.portal.Request"),
                    QStringLiteral("Response"), this, SLOT(_on_response(QDBusMessage)));
    request_path_.clear();
    response_timer_->stop();
    const uint code = message.arguments().at(0).toUInt();
    const QVariantMap results = map_of(message.arguments().at(1));
    if (code != 0) {
        _request_failed(code);
        return;
    }
    // The answer lists the session's shortcuts with the keys each got, if it bound any.
    QString trigger;
    bool listed = false;
    if (results.contains(QStringLiteral("shortcuts"))) {
        const auto shortcuts =
            qdbus_cast<PortalShortcuts>(results.value(QStringLiteral("shortcuts")).value<QDBusArgument>());
        for (const PortalShortcut& shortcut : shortcuts)
            if (shortcut.id == creating_) {
                listed = true;
                trigger = shortcut.properties.value(QStringLiteral("trigger_description")).toString();
            }
    }
    if (waiting_ == Waiting::Create) {
        sessions_.insert(creating_, path_of(results.value(QStringLiteral("session_handle"))));
        // Newer portals bind shortcuts only here, after asking the user. Debian 12's bound it with the
        // session already, and here it would open the desktop's shortcut settings at every start.
        if (!listed || trigger.isEmpty()) {
            _bind_shortcut();
            return;
        }
    } else if (listed && trigger.isEmpty()) {
        failed_.insert(creating_, _keyless());
    }
    _verify_keys();
}

// Debian 12's portal describes the trigger asked for even when the desktop gave its keys to another
// component already; KDE's shortcut service itself tells which keys each shortcut holds.
void PortalSession::_verify_keys() {
    waiting_ = Waiting::Verify;
    const QDBusMessage infos = QDBusMessage::createMethodCall(
        QStringLiteral("org.kde.kglobalaccel"), QStringLiteral("/component/") + token_of(creating_),
        QStringLiteral("org.kde.kglobalaccel.Component"), QStringLiteral("allShortcutInfos"));
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(infos, RESPONSE_TIMEOUT_MS), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        // No such service (another desktop), or a component named otherwise: nothing to tell.
        const QDBusMessage reply = call->reply();
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            const QDBusArgument list = reply.arguments().at(0).value<QDBusArgument>();
            list.beginArray();
            while (!list.atEnd()) {
                QString id, ignored;
                QList<int> keys, default_keys;
                list.beginStructure();
                list >> id >> ignored >> ignored >> ignored >> ignored >> ignored >> keys >> default_keys;
                list.endStructure();
                if (id == creating_ && std::all_of(keys.cbegin(), keys.cend(), [](int k) { return k == 0; }))
                    failed_.insert(id, _keyless());
            }
            list.endArray();
        }
        _done();
    });
}

QString PortalSession::_keyless() const {
    return QStringLiteral(
               "데스크톱이 단축키 '%1'에 키를 주지 않았습니다. 다른 프로그램이 이 키를 쓰고 있거나 "
               "시스템 설정 → 단축키에서 지워졌습니다.")
        .arg(hotkey::label_of(creating_));
}

void PortalSession::_request_failed(uint code) {
    if (!request_path_.isEmpty())
        bus_.disconnect(QString(), request_path_, QStringLiteral("org.freedesktop.portal.Request"),
                        QStringLiteral("Response"), this, SLOT(_on_response(QDBusMessage)));
    request_path_.clear();
    response_timer_->stop();
    failed_.insert(creating_, code == 1
                                  ? QStringLiteral("단축키 '%1' 등록이 데스크톱에서 취소되었습니다.")
                                        .arg(hotkey::label_of(creating_))
                                  : QStringLiteral("데스크톱의 단축키 포털이 단축키 '%1'을(를) 등록하지 "
                                                   "못했습니다.")
                                        .arg(hotkey::label_of(creating_)));
    _done();
}

void PortalSession::_done() {
    waiting_ = Waiting::Nothing;
    _reconcile();
}

void PortalSession::_tell_failures() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Registration& r : registrations_) {
        if (r.told)
            continue;
        LateChordFailure failure;
        failure.chord = r.text;
        if (!*available_) {
            failure.unsupported = true;
            failure.message = QStringLiteral("이 데스크톱에는 프로그램이 전역 단축키를 등록할 수 있는 "
                                             "포털(GlobalShortcuts)이 없습니다.");
        } else if (failed_.contains(r.id)) {
            failure.message = failed_.value(r.id);
        } else {
            continue;
        }
        r.told = true;
        r.owner->_report(failure, r.generation);
    }
}

void PortalSession::_on_activated(const QDBusMessage& message) {
    const QVariantList args = message.arguments();
    if (args.size() < 2)
        return;
    const QString id = args.at(1).toString();
    if (sessions_.value(id) != path_of(args.at(0)) || held_.contains(id))
        return;
    held_.insert(id);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Registration& r : registrations_)
        if (r.id == id) {
            try {
                r.callback();
            } catch (...) {
                // A failing callback must not end the session thread.
            }
        }
}

void PortalSession::_on_deactivated(const QDBusMessage& message) {
    const QVariantList args = message.arguments();
    if (args.size() >= 2)
        held_.remove(args.at(1).toString());
}

PortalHotkeyHook::PortalHotkeyHook() = default;

PortalHotkeyHook::~PortalHotkeyHook() {
    unhook_all();
}

void PortalHotkeyHook::unhook_all() {
    ++generation_;
    PortalSession::instance().remove(this);
}

void PortalHotkeyHook::register_chord(const QString& chord, std::function<void()> callback) {
    const hotkey::Chord parsed = hotkey::parse_chord(chord);
    PortalSession::instance().add(this, generation_, chord, parsed, std::move(callback));
}

void PortalHotkeyHook::set_late_failure_handler(std::function<void(const LateChordFailure&)> handler) {
    failure_handler_ = std::move(handler);
}

bool PortalHotkeyHook::settled() {
    return PortalSession::instance().settled();
}

void PortalHotkeyHook::_report(const LateChordFailure& failure, int generation) {
    QMetaObject::invokeMethod(
        &context_,
        [this, failure, generation] {
            if (generation == generation_ && failure_handler_)
                failure_handler_(failure);
        },
        Qt::QueuedConnection);
}

#include "portal_hotkey_hook.moc"
