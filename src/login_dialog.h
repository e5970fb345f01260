#pragma once

#include "config.h"
#include "json_util.h"

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QThread>

class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;

// Sends one login to the speech service on its own thread. Touches no widget and no settings.
class LoginThread : public QThread {
    Q_OBJECT
public:
    LoginThread(const QString& server_url, const QString& email, const QString& password,
                QObject* parent = nullptr);

    const QString server_url;
    const QString email;
    const QString password;

signals:
    void success(const Json& reply);
    void error(const QString& message);

protected:
    void run() override;
};

// Sends one registration to the speech service on its own thread. Touches no widget and no settings.
class RegisterThread : public QThread {
    Q_OBJECT
public:
    RegisterThread(const QString& server_url, const QString& email, const QString& password,
                   const QString& name, QObject* parent = nullptr);

    const QString server_url;
    const QString email;
    const QString password;
    const QString name;

signals:
    // `verification_required` false: the service lets the new account log in at once.
    void success(const QString& message, bool verification_required);
    void error(const QString& message);

protected:
    void run() override;
};

// The modal login and registration dialog. Used once: build, exec(), read the results, discard.
// It reads the service address from the settings file when built and writes nothing.
class LoginDialog : public QDialog {
    Q_OBJECT
public:
    explicit LoginDialog(QWidget* parent = nullptr, bool allow_skip = false);
    ~LoginDialog() override;

    // Ends the dialog; a request still running is left to finish on its own and its outcome is dropped.
    void done(int result) override;

    const bool allow_skip;
    const config::Settings cfg;

    // Set only by a successful login; callers take a login only when Accepted with a non-empty token.
    QString result_token;
    Json result_user = Json::object();

    QTabWidget* tabs = nullptr;
    QLineEdit* ed_email = nullptr;
    QLineEdit* ed_pw = nullptr;
    QLabel* lbl_login_msg = nullptr;
    QPushButton* btn_login = nullptr;
    QLineEdit* ed_name = nullptr;
    QLineEdit* ed_reg_email = nullptr;
    QLineEdit* ed_reg_pw = nullptr;
    QLineEdit* ed_reg_pw2 = nullptr;
    QLabel* lbl_reg_msg = nullptr;
    QPushButton* btn_register = nullptr;
    QPushButton* btn_skip = nullptr; // only with allow_skip

    // Whether a request of this dialog is still waiting for its outcome.
    bool request_running() const { return _busy; }

    // How many login and registration workers of all dialogs are still running.
    static int running_workers();

private:
    void _build_ui();
    void _do_login();
    void _on_login_ok(const Json& data);
    void _do_register();
    void _on_register_ok(const QString& msg, bool verification_required);
    void _on_login_error(const QString& msg);
    void _on_register_error(const QString& msg);
    void _on_error(QLabel* lbl, QPushButton* btn, const QString& btn_text, const QString& msg);
    static void _set_msg(QLabel* lbl, const QString& msg, const QString& level);
    static void _clear_error(QLabel* lbl);
    bool _is_current(const QObject* worker) const;
    void _start(QThread* worker);

    QPointer<QThread> _thread;
    bool _busy = false;
    bool _ended = false;
};
