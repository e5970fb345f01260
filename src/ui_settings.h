#pragma once

#include "config.h"
#include "stt_client.h"

#include <QDialog>
#include <QStringList>
#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;
class WorkerHost;

namespace ui_settings {

// The choice tables of the combo boxes: the labels shown, and the stored values of the same rows.
extern const QStringList ENGINE_ITEMS;
extern const QStringList ENGINE_VALS;
// "{host}" in the Mirell row is filled with the host of the service address when the dialog is built:
// the correction runs on the speech service.
extern const QStringList REFINER_ITEMS;
extern const QStringList REFINER_VALS;
extern const QStringList LANG_ITEMS;
extern const QStringList LANG_VALS;

// The style sheet of the settings dialog.
extern const char* const STYLE;

// Why the service whose status is `status` cannot serve a choice (the stored value of a table row);
// "" when it can. A status that does not list its languages serves every language.
QString engine_unserved(const stt_client::ServiceStatus& status, const QString& engine);
QString refiner_unserved(const stt_client::ServiceStatus& status, const QString& refiner);
QString language_unserved(const stt_client::ServiceStatus& status, const QString& language);

} // namespace ui_settings

// The modal settings dialog. It works on the caller's live record when one is passed in (login and
// logout change that record and write the file at once; Save copies the edited values, writes and
// accepts), or on a record of its own loaded from the file.
class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    explicit SettingsDialog(QWidget* parent = nullptr, config::Settings* current_cfg = nullptr);
    ~SettingsDialog() override;

private:
    config::Settings _own_cfg;

public:
    config::Settings& cfg;

    QTabWidget* tabs = nullptr;
    QLineEdit* ed_url = nullptr;
    QPushButton* btn_test = nullptr;
    QComboBox* cb_engine = nullptr;
    QComboBox* cb_lang = nullptr;
    QComboBox* cb_refiner = nullptr;
    QLineEdit* ed_hk_new = nullptr;
    QLineEdit* ed_hk_append = nullptr;
    QSpinBox* sp_history = nullptr;
    QSpinBox* sp_timeout = nullptr;
    QCheckBox* chk_notify = nullptr;
    // On Wayland desktops, under the chords: how they come to work there, what to put into the
    // desktop's settings for the chords in the fields, and a button that copies it. Null elsewhere.
    QLabel* lbl_chord_setup = nullptr;
    QLabel* lbl_chord_lines = nullptr;
    QPushButton* btn_copy_chords = nullptr;
    // Under the engine box: what the service does not serve (why, in its tooltip), or that its status
    // is being read or could not be read.
    QLabel* lbl_offer = nullptr;
    QLabel* lbl_account = nullptr;
    QLabel* lbl_plan = nullptr;
    QPushButton* btn_login_act = nullptr;
    QPushButton* btn_logout_act = nullptr;
    QPushButton* btn_pricing = nullptr;
    QPushButton* btn_cancel = nullptr;
    QPushButton* btn_save = nullptr;

    void _load_values();
    void _refresh_account_tab();
    void _test_server();
    void _do_login_from_settings();
    void _do_logout();
    void _open_pricing();
    void _save();
    // Asks before a language the service does not recognise is saved; false keeps the dialog open.
    bool _confirm_language();

private:
    void _build_ui();
    QWidget* _build_engine_tab();
    QWidget* _build_shortcut_tab();
    QWidget* _build_account_tab();
    // The desktop's part of the chords' setup, for the chords as the fields hold them now.
    void _show_chord_setup();
    // Saves `cfg`; a failure is shown in a critical box when `report` is set. Returns whether it was written.
    bool _write_settings(const QString& failure_text, bool report = true);
    // Reads the status of the service at `address` on a worker; the offer follows when it arrives.
    void _check_service(const QString& address);
    // Greys out what the status says the service lacks; with no status, everything stays selectable.
    // `failure`: why there is no status; "" while it is being read.
    void _show_offer(const std::optional<stt_client::ServiceStatus>& status, const QString& failure = {});
    // Refuses chords that cannot work and asks before one is left empty; false keeps the dialog open.
    bool _chords_accepted();

    // The last status read; none while it is being read or could not be read.
    std::optional<stt_client::ServiceStatus> service_status_;
    QString status_failure_;
    // Tells a late status reply from one that an address typed since has replaced.
    int status_request_ = 0;
    // Last member: a reply arriving after the dialog is gone is dropped.
    std::unique_ptr<WorkerHost> workers_;
};
