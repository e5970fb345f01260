#include "login_dialog.h"

#include "errors.h"
#include "stt_client.h"

#include <QColor>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <functional>
#include <optional>
#include <set>

namespace {

const char* const STYLE = R"(
QDialog { background: #1e293b; color: #e2e8f0; }
QTabWidget::pane { border: 1px solid #334155; border-radius: 8px; background: #1e293b; }
QTabBar::tab { background: #0f172a; color: #64748b; padding: 8px 20px; border-radius: 6px 6px 0 0; }
QTabBar::tab:selected { background: #1e293b; color: #38bdf8; font-weight: 700; }
QLabel { color: #e2e8f0; }
QLabel#title { color: #38bdf8; font-size: 20px; font-weight: 700; }
QLabel#sub { color: #64748b; font-size: 12px; }
QLabel#hint { color: #64748b; font-size: 11px; }
QLineEdit { background: #0f172a; border: 1px solid #334155; border-radius: 8px;
            padding: 10px 12px; font-size: 13px; }
QLineEdit:focus { border-color: #38bdf8; }
QPushButton { border: none; border-radius: 8px; padding: 12px; font-size: 13px; font-weight: 700; }
QPushButton#btn_login { background: #38bdf8; color: #0f172a; }
QPushButton#btn_register { background: #2563eb; color: white; }
QPushButton#btn_skip { background: #334155; color: #94a3b8; }
QPushButton:hover { opacity: 0.85; }
QPushButton:disabled { opacity: 0.5; }
)";

// A worker is never destroyed while it runs: it belongs to no dialog and deletes itself once finished.
// Workers still running when the application object goes away are waited for (their exchange has a
// time-out of its own), so no running thread is torn down at exit.
const unsigned long EXIT_WAIT_MS = 15000;

// The fields' text colours come from their palette, not from the style sheet: a style sheet `color`
// also paints the placeholder in the typed text's colour (Qt 5), so that empty fields look filled in.
const QColor FIELD_TEXT(0xe2, 0xe8, 0xf0);
const QColor FIELD_PLACEHOLDER(0x64, 0x74, 0x8b); // the muted text of the dark palette

// The level of the message a line shows, so that an edit can tell an error from a hint.
const char* const MESSAGE_LEVEL = "message_level";

std::set<QThread*>& running_workers_set() {
    static std::set<QThread*> workers;
    return workers;
}

void wait_for_running_workers() {
    for (QThread* worker : running_workers_set()) {
        if (worker->wait(EXIT_WAIT_MS))
            delete worker;
    }
    running_workers_set().clear();
}

void adopt_worker(QThread* worker) {
    static bool routine_installed = false;
    if (!routine_installed) {
        qAddPostRoutine(wait_for_running_workers);
        routine_installed = true;
    }
    running_workers_set().insert(worker);
    QObject::connect(worker, &QThread::finished, QCoreApplication::instance(), [worker] {
        running_workers_set().erase(worker);
        worker->deleteLater();
    });
}

void register_json_type() {
    static const int id = qRegisterMetaType<Json>("Json");
    Q_UNUSED(id);
}

// Runs one request of a worker thread; gives the text the user reads when it failed.
std::optional<QString> failure_of(const std::function<void()>& request) {
    try {
        request();
        return std::nullopt;
    } catch (const UserError& e) {
        return user_message(e);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("알 수 없는 오류가 발생했습니다.");
    }
}

} // namespace

LoginThread::LoginThread(const QString& server_url, const QString& email, const QString& password,
                         QObject* parent)
    : QThread(parent), server_url(server_url), email(email), password(password) {
    register_json_type();
}

void LoginThread::run() {
    Json reply;
    if (const auto failure = failure_of([&] { reply = stt_client::login(server_url, email, password); }))
        emit error(*failure);
    else
        emit success(reply);
}

RegisterThread::RegisterThread(const QString& server_url, const QString& email, const QString& password,
                               const QString& name, QObject* parent)
    : QThread(parent), server_url(server_url), email(email), password(password), name(name) {}

void RegisterThread::run() {
    stt_client::Registration registration;
    if (const auto failure = failure_of(
            [&] { registration = stt_client::register_account(server_url, email, password, name); }))
        emit error(*failure);
    else
        emit success(registration.message, registration.verification_required);
}

LoginDialog::LoginDialog(QWidget* parent, bool allow_skip)
    : QDialog(parent), allow_skip(allow_skip), cfg(config::load()) {
    register_json_type();
    setWindowTitle(QStringLiteral("Ondel 로그인"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setStyleSheet(QString::fromUtf8(STYLE));
    _build_ui();
    // 480 pixels high, or taller when the fields would not fit whole: squeezed line edits cut the
    // bottom of Hangul off. The style sheet's paddings and fonts decide what they need.
    ensurePolished();
    setFixedSize(400, qMax(480, layout()->minimumSize().height()));
}

LoginDialog::~LoginDialog() = default;

int LoginDialog::running_workers() {
    return static_cast<int>(running_workers_set().size());
}

void LoginDialog::_build_ui() {
    auto* main = new QVBoxLayout(this);
    main->setContentsMargins(28, 24, 28, 24);
    main->setSpacing(14);

    auto* title = new QLabel(QStringLiteral("🎤 Ondel"));
    title->setObjectName(QStringLiteral("title"));
    title->setAlignment(Qt::AlignCenter);
    main->addWidget(title);
    auto* sub = new QLabel(QStringLiteral("음성→텍스트 변환 서비스"));
    sub->setObjectName(QStringLiteral("sub"));
    sub->setAlignment(Qt::AlignCenter);
    main->addWidget(sub);

    auto make_edit = [](const QString& placeholder, bool password) {
        auto* edit = new QLineEdit;
        edit->setPlaceholderText(placeholder);
        QPalette colours = edit->palette();
        colours.setColor(QPalette::Text, FIELD_TEXT);
        colours.setColor(QPalette::PlaceholderText, FIELD_PLACEHOLDER);
        edit->setPalette(colours);
        if (password)
            edit->setEchoMode(QLineEdit::Password);
        return edit;
    };
    auto make_hint = [] {
        auto* label = new QLabel;
        label->setObjectName(QStringLiteral("hint"));
        label->setTextFormat(Qt::PlainText); // messages quote the service's own words
        label->setWordWrap(true);
        label->setAlignment(Qt::AlignCenter);
        return label;
    };
    // Return must reach only the password field's own handler, never a dialog default button.
    auto make_button = [](const QString& text, const char* name) {
        auto* button = new QPushButton(text);
        button->setObjectName(QString::fromLatin1(name));
        button->setAutoDefault(false);
        button->setDefault(false);
        return button;
    };

    // A page: its fields and message line at the top, its button at the bottom.
    const auto make_page = [](std::initializer_list<QWidget*> fields, QPushButton* button) {
        auto* page = new QWidget;
        auto* layout = new QVBoxLayout(page);
        layout->setContentsMargins(16, 16, 16, 16);
        layout->setSpacing(10);
        for (QWidget* field : fields)
            layout->addWidget(field);
        layout->addStretch();
        layout->addWidget(button);
        return page;
    };

    tabs = new QTabWidget;
    ed_email = make_edit(QStringLiteral("이메일"), false);
    ed_pw = make_edit(QStringLiteral("비밀번호"), true);
    lbl_login_msg = make_hint();
    btn_login = make_button(QStringLiteral("로그인"), "btn_login");
    tabs->addTab(make_page({ed_email, ed_pw, lbl_login_msg}, btn_login), QStringLiteral("로그인"));

    ed_name = make_edit(QStringLiteral("이름"), false);
    ed_reg_email = make_edit(QStringLiteral("이메일"), false);
    ed_reg_pw = make_edit(QStringLiteral("비밀번호 (8자 이상)"), true);
    ed_reg_pw2 = make_edit(QStringLiteral("비밀번호 확인"), true);
    lbl_reg_msg = make_hint();
    btn_register = make_button(QStringLiteral("가입하기"), "btn_register");
    tabs->addTab(make_page({ed_name, ed_reg_email, ed_reg_pw, ed_reg_pw2, lbl_reg_msg}, btn_register),
                 QStringLiteral("회원가입"));
    main->addWidget(tabs);

    if (allow_skip) {
        btn_skip = make_button(QStringLiteral("로그인 없이 계속 (기능 제한)"), "btn_skip");
        main->addWidget(btn_skip);
        connect(btn_skip, &QPushButton::clicked, this, &QDialog::reject);
    }

    connect(btn_login, &QPushButton::clicked, this, &LoginDialog::_do_login);
    connect(ed_pw, &QLineEdit::returnPressed, this, &LoginDialog::_do_login);
    connect(btn_register, &QPushButton::clicked, this, &LoginDialog::_do_register);

    // An error about the fields stops being true once the user changes them.
    for (QLineEdit* edit : {ed_email, ed_pw})
        connect(edit, &QLineEdit::textEdited, this, [this] { _clear_error(lbl_login_msg); });
    for (QLineEdit* edit : {ed_name, ed_reg_email, ed_reg_pw, ed_reg_pw2})
        connect(edit, &QLineEdit::textEdited, this, [this] { _clear_error(lbl_reg_msg); });
}

void LoginDialog::_do_login() {
    if (_busy || _ended)
        return;
    const QString email = ed_email->text().trimmed();
    const QString password = ed_pw->text();
    if (email.isEmpty() || password.isEmpty()) {
        _set_msg(lbl_login_msg, QStringLiteral("이메일과 비밀번호를 입력해주세요."), QStringLiteral("error"));
        return;
    }
    btn_login->setEnabled(false);
    btn_login->setText(QStringLiteral("로그인 중..."));
    _set_msg(lbl_login_msg, QString(), QString());

    auto* worker = new LoginThread(config::get_string(cfg, "server_url"), email, password);
    connect(worker, &LoginThread::success, this, &LoginDialog::_on_login_ok);
    connect(worker, &LoginThread::error, this, &LoginDialog::_on_login_error);
    _start(worker);
}

void LoginDialog::_on_login_ok(const Json& data) {
    if (!_is_current(sender()))
        return;
    _busy = false;
    // A reply the dialog cannot take a login from leaves it usable, like any other failure.
    const Json* token = nullptr;
    const Json* user = nullptr;
    if (data.is_object()) {
        const auto t = data.find("token");
        const auto u = data.find("user");
        token = t != data.end() ? &*t : nullptr;
        user = u != data.end() ? &*u : nullptr;
    }
    if (!token || !token->is_string() || !user) {
        _on_error(lbl_login_msg, btn_login, QStringLiteral("로그인"),
                  QStringLiteral("서버 응답에 로그인 정보가 없습니다. 잠시 후 다시 시도해주세요."));
        return;
    }
    if (!user->is_object()) {
        _on_error(lbl_login_msg, btn_login, QStringLiteral("로그인"),
                  QStringLiteral("서버가 보낸 사용자 정보가 올바르지 않습니다. 잠시 후 다시 시도해주세요."));
        return;
    }
    result_token = json_util::to_qstring(token->get<std::string>());
    result_user = *user;
    accept();
}

void LoginDialog::_on_login_error(const QString& msg) {
    if (!_is_current(sender()))
        return;
    _busy = false;
    _on_error(lbl_login_msg, btn_login, QStringLiteral("로그인"), msg);
}

void LoginDialog::_do_register() {
    if (_busy || _ended)
        return;
    const QString name = ed_name->text().trimmed();
    const QString email = ed_reg_email->text().trimmed();
    const QString password = ed_reg_pw->text();
    const QString repeated = ed_reg_pw2->text();
    const QString error_level = QStringLiteral("error");
    if (name.isEmpty() || email.isEmpty() || password.isEmpty() || repeated.isEmpty()) {
        _set_msg(lbl_reg_msg, QStringLiteral("모든 항목을 입력해주세요."), error_level);
        return;
    }
    if (password.toUcs4().size() < 8) {
        _set_msg(lbl_reg_msg, QStringLiteral("비밀번호는 8자 이상이어야 합니다."), error_level);
        return;
    }
    if (password != repeated) {
        _set_msg(lbl_reg_msg, QStringLiteral("비밀번호가 일치하지 않습니다."), error_level);
        return;
    }
    btn_register->setEnabled(false);
    btn_register->setText(QStringLiteral("처리 중..."));

    auto* worker = new RegisterThread(config::get_string(cfg, "server_url"), email, password, name);
    connect(worker, &RegisterThread::success, this, &LoginDialog::_on_register_ok);
    connect(worker, &RegisterThread::error, this, &LoginDialog::_on_register_error);
    _start(worker);
}

void LoginDialog::_on_register_ok(const QString& msg, bool verification_required) {
    const auto* worker = qobject_cast<const RegisterThread*>(sender());
    if (!worker || !_is_current(worker))
        return;
    _busy = false;
    _set_msg(lbl_reg_msg, QStringLiteral("✅ ") + msg, QStringLiteral("ok"));
    btn_register->setEnabled(true);
    btn_register->setText(QStringLiteral("가입하기"));
    tabs->setCurrentIndex(0);
    ed_email->setText(worker->email);
    if (!verification_required) {
        // Nothing to wait for: the new account logs in as if the user had typed it in.
        ed_pw->setText(worker->password);
        _do_login();
        return;
    }
    _set_msg(lbl_login_msg, QStringLiteral("가입 완료! 이메일 인증 후 로그인해주세요."),
             QStringLiteral("ok"));
    ed_pw->setFocus();
}

void LoginDialog::_on_register_error(const QString& msg) {
    if (!_is_current(sender()))
        return;
    _busy = false;
    _on_error(lbl_reg_msg, btn_register, QStringLiteral("가입하기"), msg);
}

void LoginDialog::_on_error(QLabel* lbl, QPushButton* btn, const QString& btn_text, const QString& msg) {
    _set_msg(lbl, QStringLiteral("❌ ") + msg, QStringLiteral("error"));
    btn->setEnabled(true);
    btn->setText(btn_text);
}

void LoginDialog::_set_msg(QLabel* lbl, const QString& msg, const QString& level) {
    QString colour = QStringLiteral("#64748b");
    if (level == QLatin1String("ok"))
        colour = QStringLiteral("#4ade80");
    else if (level == QLatin1String("error"))
        colour = QStringLiteral("#fca5a5");
    lbl->setStyleSheet(QStringLiteral("color:%1;font-size:11px;").arg(colour));
    lbl->setText(msg);
    lbl->setProperty(MESSAGE_LEVEL, level);
}

void LoginDialog::_clear_error(QLabel* lbl) {
    if (lbl->property(MESSAGE_LEVEL).toString() == QLatin1String("error"))
        _set_msg(lbl, QString(), QString());
}

// An outcome counts only while the dialog is open and only from the worker of the latest request;
// a queued signal may still arrive after the dialog has ended.
bool LoginDialog::_is_current(const QObject* worker) const {
    return !_ended && worker && worker == _thread.data();
}

void LoginDialog::_start(QThread* worker) {
    _busy = true;
    _thread = worker;
    adopt_worker(worker);
    worker->start();
}

void LoginDialog::done(int result) {
    _ended = true;
    if (_thread)
        _thread->disconnect(this);
    QDialog::done(result);
}
