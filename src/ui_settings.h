#pragma once

#include "config.h"

#include <QDialog>
#include <QStringList>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;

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

} // namespace ui_settings

// The modal settings dialog. It works on the caller's live record when one is passed in (login and
// logout change that record and write the file at once; Save copies the edited values, writes and
// accepts), or on a record of its own loaded from the file.
class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    explicit SettingsDialog(QWidget* parent = nullptr, config::Settings* current_cfg = nullptr);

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

private:
    void _build_ui();
    QWidget* _build_engine_tab();
    QWidget* _build_shortcut_tab();
    QWidget* _build_account_tab();
    // Saves `cfg`; a failure is shown in a critical box when `report` is set. Returns whether it was written.
    bool _write_settings(const QString& failure_text, bool report = true);
};
