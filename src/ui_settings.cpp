/*
 * Builds the settings dialog from a settings record, writes edits back to it and shows what the
 * speech service can serve. The constructor builds the widgets, fills them from `cfg`, then starts
 * a status check on a worker whose reply greys out rows through `_show_offer`. Save validates the
 * chords and the language first, then copies the widgets into `cfg` and writes the file; login and
 * logout change `cfg` directly and write at once. The status check on opening and the connection
 * test share `service_status_`, and `status_request_` decides whether a worker's reply still
 * counts. Combo boxes and stored values are matched purely by row number through the paired
 * tables.
 */
#include "ui_settings.h"

#include "chord_setup.h"
#include "errors.h"
#include "hotkey_chord.h"
#include "login_dialog.h"
#include "message_box.h"
#include "platform/desktop_kind.h"
#include "stt_client.h"
#include "url_opener.h"
#include "worker_host.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <optional>
#include <utility>

namespace ui_settings {

// Labels and values are matched by index, so a new choice goes into both lists at the same row.
// Row 0 also serves as the fallback when a stored value is unknown. The text before " (" is reused
// as the row's short name in the offer line.
const QStringList ENGINE_ITEMS = {QStringLiteral("auto (자동 선택)"), QStringLiteral("vosk (빠름·오프라인)"),
                                  QStringLiteral("whisper (정확·서버)")};
const QStringList ENGINE_VALS = {QStringLiteral("auto"), QStringLiteral("vosk"), QStringLiteral("whisper")};
// Row 1 has to stay where it is: `mirell_label` reads its template by that index and
// `_build_engine_tab` overwrites that same row.
const QStringList REFINER_ITEMS = {QStringLiteral("사용 안 함"), QStringLiteral("Mirell AI ({host})"),
                                   QStringLiteral("DeepSeek AI")};
const QStringList REFINER_VALS = {QStringLiteral("none"), QStringLiteral("mirell"),
                                  QStringLiteral("deepseek")};
const QStringList LANG_ITEMS = {QStringLiteral("한국어"), QStringLiteral("English"), QStringLiteral("日本語"),
                                QStringLiteral("中文")};
// `language_unserved` also uses this pair in reverse, to turn the codes a service reports into
// labels.
const QStringList LANG_VALS = {QStringLiteral("ko"), QStringLiteral("en"), QStringLiteral("ja"),
                               QStringLiteral("zh")};

// The names after "#" must equal the object names set in code, mostly through `make_button` and
// `make_hint`; a renamed widget silently falls back to the general rule for its class. The
// ":/ondel/" images resolve only once the resources are registered, which the constructor does
// before it applies the sheet.
const char* const STYLE = R"(
QDialog { background: #1e293b; color: #e2e8f0; }
QTabWidget::pane { border: 1px solid #334155; background: #1e293b; }
QTabBar::tab { background: #0f172a; color: #64748b; padding: 8px 16px; }
QTabBar::tab:selected { background: #1e293b; color: #38bdf8; font-weight: 700; border-bottom: 2px solid #38bdf8; }
QGroupBox { color: #94a3b8; border: 1px solid #334155; border-radius: 8px; margin-top: 8px; padding-top: 14px; }
QGroupBox::title { subcontrol-origin: margin; left: 10px; color: #38bdf8; padding: 0 6px; }
QLabel { color: #e2e8f0; }
QLabel#plan_info { color: #4ade80; font-weight: 700; padding: 6px 10px; background: #14532d; border-radius: 6px; }
QLabel#hint { color: #64748b; font-size: 11px; }
QLineEdit, QComboBox, QSpinBox { background: #0f172a; color: #e2e8f0; border: 1px solid #334155;
                                 border-radius: 6px; padding: 7px 10px; }
QComboBox { combobox-popup: 0; /* a plain list, without the light margins of a menu */ }
QComboBox::drop-down { border: none; width: 26px; }
QComboBox::down-arrow { image: url(:/ondel/arrow_down.xpm); }
QComboBox QAbstractItemView { background: #0f172a; color: #e2e8f0; border: 1px solid #334155;
                              selection-background-color: #2563eb; selection-color: white; outline: none; }
QComboBox QAbstractItemView::item:disabled { color: #64748b; }
QSpinBox::up-button, QSpinBox::down-button { border: none; width: 22px; }
QSpinBox::up-arrow { image: url(:/ondel/arrow_up.xpm); }
QSpinBox::down-arrow { image: url(:/ondel/arrow_down.xpm); }
QSpinBox::up-arrow:disabled, QSpinBox::up-arrow:off, QSpinBox::down-arrow:disabled, QSpinBox::down-arrow:off { image: none; }
QCheckBox { color: #e2e8f0; spacing: 6px; }
QPushButton { border: none; border-radius: 8px; padding: 9px 20px; font-weight: 700; background: #334155; color: #e2e8f0; }
QPushButton#btn_save { background: #2563eb; color: white; }
QPushButton#btn_cancel { background: #475569; color: white; }
QPushButton#btn_test { background: #0f766e; color: white; }
QPushButton#btn_login { background: #38bdf8; color: #0f172a; }
QPushButton#btn_logout { background: #7f1d1d; color: #fca5a5; }
QPushButton#btn_pricing { background: #1e3a5f; color: #38bdf8; }
)";

// An engine value that is not in the table gets no reason and so counts as served.
QString engine_unserved(const stt_client::ServiceStatus& status, const QString& engine) {
    if (engine == QLatin1String("vosk") && !status.vosk_available)
        return QStringLiteral("이 서비스에는 오프라인 인식 모델이 없습니다.");
    if (engine == QLatin1String("whisper") && !status.whisper_available)
        return QStringLiteral("이 서비스에는 Whisper 모델이 설치되어 있지 않습니다.");
    // Automatic choice needs just one engine: with vosk alone available, "auto" stays selectable
    // while "whisper" is greyed out.
    if (engine == QLatin1String("auto") && !status.vosk_available && !status.whisper_available)
        return QStringLiteral("이 서비스에는 쓸 수 있는 음성 인식 엔진이 없습니다.");
    return QString();
}

QString refiner_unserved(const stt_client::ServiceStatus& status, const QString& refiner) {
    // Going without correction needs nothing from the service, so "none" passes even when the list
    // of refiners is empty; with an empty list the other choices are refused.
    if (refiner == QLatin1String("none") || status.refiners.contains(refiner))
        return QString();
    return QStringLiteral("이 서비스에서 제공하지 않는 교정 AI입니다.");
}

QString language_unserved(const stt_client::ServiceStatus& status, const QString& language) {
    if (status.languages.isEmpty() || status.languages.contains(language))
        return QString();
    QStringList served;
    // Codes outside the table are listed as they came. For served codes "ko" and "fr" and the
    // choice "ja", the text names 日本語 as refused and lists "한국어, fr" as recognised.
    for (const QString& code : status.languages) {
        const int row = LANG_VALS.indexOf(code);
        served << (row >= 0 ? LANG_ITEMS.at(row) : code);
    }
    const int row = LANG_VALS.indexOf(language);
    // Both texts go into one `arg` call, which fills the places in a single pass, so a percent
    // sign in a reported code cannot be taken for a place.
    return QStringLiteral("%1: 이 서비스가 인식하지 않는 언어입니다. (인식하는 언어: %2)")
        .arg(row >= 0 ? LANG_ITEMS.at(row) : language, served.join(QStringLiteral(", ")));
}

} // namespace ui_settings

using namespace ui_settings;

// The arrows of the style sheet live in the library's resources, which a static link must register.
static void init_ui_resources() {
    // The macro declares an external function and therefore must not be expanded inside a
    // namespace, which is why this helper stands between the two namespace blocks.
    Q_INIT_RESOURCE(ui);
}

namespace {

const char* const LOGGED_OUT_PLAN_STYLE =
    "color:#64748b;background:#1e3a5f;border-radius:6px;padding:6px 10px;";

// Shows a busy cursor while the GUI thread waits for the service.
class BusyCursor {
public:
    // Qt keeps override cursors on a stack, so each push needs exactly one pop.
    BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    // Running in the destructor, the pop also happens when the service call throws.
    ~BusyCursor() { QApplication::restoreOverrideCursor(); }
    // A copy would pop the cursor stack a second time.
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

// `name` becomes the object name by which the style sheet picks the button's colours. The button
// has no parent yet; the layout it is added to gives it one.
QPushButton* make_button(const QString& text, const char* name) {
    auto* button = new QPushButton(text);
    button->setObjectName(QString::fromLatin1(name));
    // Return in a text field must not press a button the user did not choose.
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}

QLabel* make_hint(const QString& text) {
    auto* label = new QLabel(text);
    label->setObjectName(QStringLiteral("hint"));
    return label;
}

void select_value(QComboBox* combo, const QStringList& values, const QString& value) {
    // `indexOf` gives -1 for an unknown value, which `max` turns into row 0: "whisper" selects row
    // 2 of the engines, an unlisted name selects "auto".
    combo->setCurrentIndex(std::max(0, static_cast<int>(values.indexOf(value))));
}

QString value_at(const QComboBox* combo, const QStringList& values) {
    const int index = combo->currentIndex();
    // A combo box without a selection reports index -1; the first value then stands in, matching
    // the fallback of `select_value`.
    return index >= 0 && index < values.size() ? values.at(index) : values.first();
}

int clamped(qint64 value, const QSpinBox* spin) {
    // The clamp runs on 64 bits before the cast, so a huge stored number cannot wrap around when
    // narrowed. With the history range 10 to 200, a stored 5000 becomes 200 and a stored 3 becomes
    // 10.
    return static_cast<int>(std::clamp<qint64>(value, spin->minimum(), spin->maximum()));
}

// With the host "localhost" the row reads "Mirell AI (localhost)". An empty address, or one from
// which QUrl gets no host, such as a bare name without a scheme, leaves the plain name without
// brackets.
QString mirell_label(const QString& server_url) {
    const QString host = QUrl(server_url.trimmed()).host();
    return host.isEmpty() ? QStringLiteral("Mirell AI")
                          : QString(REFINER_ITEMS.at(1)).replace(QStringLiteral("{host}"), host);
}

// Group boxes stacked on one page each lay out their own form, so their field columns start wherever
// their own longest label ends. One label width for all of them lines the fields up.
void line_up_fields(std::initializer_list<QFormLayout*> forms) {
    QList<QWidget*> labels;
    int width = 0;
    for (QFormLayout* form : forms) {
        for (int row = 0; row < form->rowCount(); ++row) {
            // Rows added with an empty label text have no label item and are skipped. With labels
            // 60, 95 and 80 pixels wide across the forms, each label gets a minimum width of 95.
            if (QLayoutItem* item = form->itemAt(row, QFormLayout::LabelRole); item && item->widget()) {
                labels << item->widget();
                width = std::max(width, item->widget()->sizeHint().width());
            }
        }
    }
    for (QWidget* label : labels)
        label->setMinimumWidth(width);
}

std::string to_std(const QString& text) {
    return json_util::to_std(text);
}

// Filled by `mark_unserved`, which appends, so one object gathers the rows of several combo boxes.
// Entry i of both lists describes the same row.
struct Unserved {
    QStringList names;   // short names of the greyed rows ("whisper", "DeepSeek AI")
    QStringList reasons; // "name: reason", for the tooltip of the offer line
};

// Greys out each row the status gives a reason against, with the reason as its tooltip; with no status
// every row is selectable.
void mark_unserved(QComboBox* combo, const QStringList& values,
                   const std::optional<stt_client::ServiceStatus>& status,
                   QString (*unserved)(const stt_client::ServiceStatus&, const QString&), Unserved& out) {
    // The cast relies on the standard item model that a QComboBox creates for itself; a combo box
    // given another kind of model cannot be passed here. `values` must not have more rows than the
    // box.
    auto* model = qobject_cast<QStandardItemModel*>(combo->model());
    for (int row = 0; row < values.size(); ++row) {
        const QString reason = status ? unserved(*status, values.at(row)) : QString();
        QStandardItem* item = model->item(row);
        // Disabling a row does not move the current selection, so a stored choice the service
        // lacks stays selected, and is saved again unless the user changes it. Rows are enabled
        // again here too when a later status serves them.
        item->setEnabled(reason.isEmpty());
        item->setToolTip(reason);
        if (reason.isEmpty())
            continue;
        // Cuts the label at the first " (", so "whisper (정확·서버)" is listed as "whisper".
        const QString name = combo->itemText(row).section(QStringLiteral(" ("), 0, 0);
        out.names << name;
        out.reasons << QStringLiteral("%1: %2").arg(name, reason);
    }
}

// These notes are UTF-8 bytes and must go through `QString::fromUtf8` before they are shown.
const char* const CHECKING_NOTE = "서비스가 제공하는 엔진을 확인하는 중...";
// Short: the fixed-size page has room for two lines under the engine box; details go to the tooltip.
const char* const UNREADABLE_NOTE = "서비스 상태를 읽지 못해 모든 항목을 그대로 둡니다.";
const char* const UNSERVED_NOTE = "이 서비스에 없음: %1";
const char* const LANGUAGE_NOTE = "선택한 언어는 이 서비스가 인식하지 않습니다.";

} // namespace

// `cfg` is a reference, bound either to the caller's record, which then must outlive the dialog,
// or to `_own_cfg`. Members are initialised in the order of their declaration, so `_own_cfg` has
// to stay declared before `cfg`. The file is loaded only when no record is passed.
SettingsDialog::SettingsDialog(QWidget* parent, config::Settings* current_cfg)
    : QDialog(parent), _own_cfg(current_cfg ? config::Settings() : config::load()),
      cfg(current_cfg ? *current_cfg : _own_cfg), workers_(std::make_unique<WorkerHost>(this)) {
    init_ui_resources();
    setWindowTitle(QStringLiteral("Ondel 설정"));
    setFixedSize(480, 560);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setStyleSheet(QString::fromUtf8(STYLE));
    // The order matters: `_load_values` writes into widgets that `_build_ui` creates, and
    // `_check_service` at once updates the offer label and greys rows in the combo boxes.
    _build_ui();
    _load_values();
    _check_service(config::get_string(cfg, "server_url"));
}

// Defined here because the header only forward-declares `WorkerHost`, and destroying the
// `unique_ptr` needs the complete type.
SettingsDialog::~SettingsDialog() = default;

void SettingsDialog::_build_ui() {
    auto* main = new QVBoxLayout(this);
    main->setContentsMargins(16, 16, 16, 16);
    tabs = new QTabWidget;
    // The tab order is relied on elsewhere: `_confirm_language` jumps to tab 0 and
    // `_chords_accepted` to tab 1 to show the field at fault.
    tabs->addTab(_build_engine_tab(), QStringLiteral("엔진 / 교정"));
    tabs->addTab(_build_shortcut_tab(), QStringLiteral("단축키 / 기타"));
    tabs->addTab(_build_account_tab(), QStringLiteral("계정"));
    main->addWidget(tabs);

    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    btn_cancel = make_button(QStringLiteral("취소"), "btn_cancel");
    btn_save = make_button(QStringLiteral("저장"), "btn_save");
    btn_cancel->setFixedWidth(90);
    btn_save->setFixedWidth(90);
    bottom->addWidget(btn_cancel);
    bottom->addWidget(btn_save);
    main->addLayout(bottom);

    // The connections come after the tabs because the page builders create these buttons; before
    // that the pointers are null.
    connect(btn_test, &QPushButton::clicked, this, &SettingsDialog::_test_server);
    connect(btn_login_act, &QPushButton::clicked, this, &SettingsDialog::_do_login_from_settings);
    connect(btn_logout_act, &QPushButton::clicked, this, &SettingsDialog::_do_logout);
    connect(btn_pricing, &QPushButton::clicked, this, &SettingsDialog::_open_pricing);
    connect(btn_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(btn_save, &QPushButton::clicked, this, &SettingsDialog::_save);
    // A new language is judged against the status already held, without asking the service again.
    // Filling in the stored language can fire this too, while no status has been read yet.
    connect(cb_lang, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            [this] { _show_offer(service_status_, status_failure_); });
}

QWidget* SettingsDialog::_build_engine_tab() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(10);

    auto* server = new QGroupBox(QStringLiteral("서버"));
    auto* server_form = new QFormLayout(server);
    ed_url = new QLineEdit;
    btn_test = make_button(QStringLiteral("연결 테스트"), "btn_test");
    server_form->addRow(QStringLiteral("API 서버 URL"), ed_url);
    server_form->addRow(QString(), btn_test);
    layout->addWidget(server);

    auto* engine = new QGroupBox(QStringLiteral("STT 엔진"));
    auto* engine_form = new QFormLayout(engine);
    cb_engine = new QComboBox;
    cb_engine->addItems(ENGINE_ITEMS);
    cb_lang = new QComboBox;
    cb_lang->addItems(LANG_ITEMS);
    engine_form->addRow(QStringLiteral("음성 인식 엔진"), cb_engine);
    engine_form->addRow(QStringLiteral("언어"), cb_lang);
    engine_form->addRow(QString(), make_hint(QStringLiteral("* Whisper는 라이트 이상 플랜에서 사용 가능")));
    lbl_offer = make_hint(QString());
    // The line can contain text derived from the service's host or replies, so it is never
    // interpreted as markup.
    lbl_offer->setTextFormat(Qt::PlainText);
    lbl_offer->setWordWrap(true);
    engine_form->addRow(QString(), lbl_offer);
    layout->addWidget(engine);

    auto* refine = new QGroupBox(QStringLiteral("텍스트 교정 (선택)"));
    auto* refine_form = new QFormLayout(refine);
    cb_refiner = new QComboBox;
    // A copy is edited, leaving the shared table with its "{host}" template intact. The host is
    // that of the stored address and does not follow typing in the URL field.
    QStringList refiner_items = REFINER_ITEMS;
    refiner_items[1] = mirell_label(config::get_string(cfg, "server_url"));
    cb_refiner->addItems(refiner_items);
    refine_form->addRow(QStringLiteral("교정 AI"), cb_refiner);
    refine_form->addRow(QString(), make_hint(QStringLiteral("* AI 교정은 스탠다드 이상 플랜에서 사용 가능")));
    layout->addWidget(refine);
    // Called once all rows are in, since only labels already present are measured.
    line_up_fields({server_form, engine_form, refine_form});

    layout->addStretch();
    return page;
}

QWidget* SettingsDialog::_build_shortcut_tab() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(10);

    auto* hotkeys = new QGroupBox(QStringLiteral("전역 단축키"));
    auto* hotkey_form = new QFormLayout(hotkeys);
    ed_hk_new = new QLineEdit;
    ed_hk_append = new QLineEdit;
    hotkey_form->addRow(QStringLiteral("새로 입력"), ed_hk_new);
    hotkey_form->addRow(QStringLiteral("이어쓰기"), ed_hk_append);
    layout->addWidget(hotkeys);
    // Where the desktop, not the program, holds the chords, the user has to know how to set them up.
    if (is_wayland(current_desktop_kind())) {
        auto* setup = new QVBoxLayout;
        lbl_chord_setup = make_hint(QString());
        lbl_chord_setup->setObjectName("chord_setup");
        lbl_chord_setup->setTextFormat(Qt::PlainText);
        lbl_chord_setup->setWordWrap(true);
        lbl_chord_lines = new QLabel;
        lbl_chord_lines->setObjectName("chord_lines");
        lbl_chord_lines->setTextFormat(Qt::PlainText);
        lbl_chord_lines->setWordWrap(true);
        lbl_chord_lines->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // Small enough that a whole configuration line fits the dialog's width.
        QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        fixed.setPointSizeF(fixed.pointSizeF() * 0.8);
        lbl_chord_lines->setFont(fixed);
        btn_copy_chords = make_button(QStringLiteral("복사"), "btn_copy_chords");
        setup->addWidget(lbl_chord_setup);
        setup->addWidget(lbl_chord_lines);
        setup->addWidget(btn_copy_chords, 0, Qt::AlignRight);
        hotkey_form->addRow(setup);
        // The instructions quote the chords, so they are rebuilt on each change of either field,
        // typed or set by code.
        connect(ed_hk_new, &QLineEdit::textChanged, this, &SettingsDialog::_show_chord_setup);
        connect(ed_hk_append, &QLineEdit::textChanged, this, &SettingsDialog::_show_chord_setup);
        connect(btn_copy_chords, &QPushButton::clicked, this,
                [this] { QGuiApplication::clipboard()->setText(lbl_chord_lines->text()); });
    }

    auto* other = new QGroupBox(QStringLiteral("기타"));
    auto* other_form = new QFormLayout(other);
    sp_history = new QSpinBox;
    // `_load_values` clamps stored numbers to the limits set here, so the limits must be in place
    // before it runs.
    sp_history->setRange(10, 200);
    sp_history->setSuffix(QStringLiteral(" 개"));
    sp_timeout = new QSpinBox;
    sp_timeout->setRange(5, 120);
    sp_timeout->setSuffix(QStringLiteral(" 초"));
    chk_notify = new QCheckBox(QStringLiteral("입력 완료 알림 표시"));
    other_form->addRow(QStringLiteral("히스토리 저장"), sp_history);
    other_form->addRow(QStringLiteral("요청 타임아웃"), sp_timeout);
    other_form->addRow(QString(), chk_notify);
    layout->addWidget(other);
    line_up_fields({hotkey_form, other_form});

    layout->addStretch();
    return page;
}

QWidget* SettingsDialog::_build_account_tab() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(12);

    // Names come from the service: shown as they are, never as markup.
    lbl_account = new QLabel;
    lbl_account->setTextFormat(Qt::PlainText);
    lbl_account->setWordWrap(true);
    lbl_account->setAlignment(Qt::AlignCenter);
    lbl_plan = new QLabel;
    lbl_plan->setObjectName(QStringLiteral("plan_info"));
    lbl_plan->setTextFormat(Qt::PlainText);
    lbl_plan->setAlignment(Qt::AlignCenter);
    layout->addWidget(lbl_account);
    layout->addWidget(lbl_plan);

    auto* row = new QHBoxLayout;
    // Both buttons are created; `_refresh_account_tab` shows one and hides the other.
    btn_login_act = make_button(QStringLiteral("로그인"), "btn_login");
    btn_logout_act = make_button(QStringLiteral("로그아웃"), "btn_logout");
    row->addWidget(btn_login_act);
    row->addWidget(btn_logout_act);
    layout->addLayout(row);

    btn_pricing = make_button(QStringLiteral("💎 요금제 업그레이드 (브라우저 열기)"), "btn_pricing");
    layout->addWidget(btn_pricing);
    layout->addStretch();
    return page;
}

void SettingsDialog::_show_chord_setup() {
    const chord_setup::Setup setup =
        chord_setup::setup_for(current_desktop_kind(), ed_hk_new->text(), ed_hk_append->text());
    lbl_chord_setup->setText(setup.text);
    lbl_chord_lines->setText(setup.lines);
    // When the setup has no lines to paste there is nothing to copy, so the label and its button
    // disappear together and only the explanation remains.
    lbl_chord_lines->setVisible(!setup.lines.isEmpty());
    btn_copy_chords->setVisible(!setup.lines.isEmpty());
}

// Values of the wrong type show the key's default rather than keep the dialog from opening.
void SettingsDialog::_load_values() {
    ed_url->setText(config::get_string(cfg, "server_url"));
    select_value(cb_engine, ENGINE_VALS, config::get_string(cfg, "stt_engine"));
    select_value(cb_lang, LANG_VALS, config::get_string(cfg, "language"));
    select_value(cb_refiner, REFINER_VALS, config::get_string(cfg, "refiner"));
    ed_hk_new->setText(config::get_string(cfg, "hotkey_new"));
    ed_hk_append->setText(config::get_string(cfg, "hotkey_append"));
    // Null unless the desktop is Wayland. The explicit call is needed because setting an empty
    // text on an empty field emits no change signal: with both chords empty the labels would
    // otherwise never be filled.
    if (lbl_chord_setup)
        _show_chord_setup();
    sp_history->setValue(clamped(config::get_int(cfg, "max_history"), sp_history));
    sp_timeout->setValue(clamped(config::get_int(cfg, "timeout_sec"), sp_timeout));
    chk_notify->setChecked(config::get_bool(cfg, "show_notification"));
    _refresh_account_tab();
}

// Makes the account page match `cfg`; called after loading, login and logout. A non-empty
// "user_name" is what counts as logged in here, not the token.
void SettingsDialog::_refresh_account_tab() {
    const QString name = config::get_string(cfg, "user_name");
    if (!name.isEmpty()) {
        const QString email = config::get_string(cfg, "user_email");
        const QString plan = config::get_string(cfg, "plan_name");
        const std::optional<qint64> limit = config::get_optional_int(cfg, "monthly_limit");
        const qint64 used = config::get_int(cfg, "used_count");
        QString remaining;
        // With no limit, or a limit of 0, no usage is shown. For a limit of 100 and 30 used the
        // text gives 30 / 100 and 70 left; with 120 used the rest is held at 0 instead of going
        // negative.
        if (limit && *limit != 0) {
            // Worded so that it cannot be read as the count left, which the tray menu shows.
            remaining = QStringLiteral("  |  이번 달 사용: %1회 / %2회 (남은 횟수 %3회)")
                            .arg(used)
                            .arg(*limit)
                            .arg(std::max<qint64>(0, *limit - used));
        }
        // One `arg` call with both texts fills them in a single pass, so a name that happens to
        // contain "%2" is shown unchanged.
        lbl_account->setText(QStringLiteral("👤 %1\n%2").arg(name, email));
        // Drops the label's own style left from the logged-out state, so that the "plan_info" rule
        // of the dialog's sheet applies again.
        lbl_plan->setStyleSheet(QString());
        lbl_plan->setText(QStringLiteral("  %1 플랜%2  ").arg(plan, remaining));
        btn_login_act->hide();
        btn_logout_act->show();
    } else {
        lbl_account->setText(
            QStringLiteral("로그인되지 않았습니다.\n로그인하면 음성 변환을 사용할 수 있습니다."));
        lbl_plan->setStyleSheet(QString::fromLatin1(LOGGED_OUT_PLAN_STYLE));
        lbl_plan->setText(QStringLiteral("  로그인 필요  "));
        btn_login_act->show();
        btn_logout_act->hide();
    }
}

// Tests the address in the field, saved or not, and changes no setting. The call blocks the GUI
// thread until the service answers or fails.
void SettingsDialog::_test_server() {
    // Trailing slashes are removed from the local copy only; the field keeps what was typed.
    QString address = ed_url->text().trimmed();
    while (address.endsWith(QLatin1Char('/')))
        address.chop(1);
    try {
        stt_client::ServiceStatus status;
        {
            // The inner block ends before any message box opens, so the box does not appear under
            // a busy cursor.
            BusyCursor busy;
            status = stt_client::check_status(address);
        }
        // The offer follows the address just tested: the one the user is about to save.
        ++status_request_;
        _show_offer(status);
        const QString ok = QStringLiteral("✅");
        const QString whisper = status.whisper_available
                                    ? QStringLiteral("✅ (model: %1)").arg(status.whisper_model)
                                    : QStringLiteral("❌");
        message_box::information(this, QStringLiteral("서버 연결 테스트"),
                                 QStringLiteral("✅ 연결 성공\nVosk: %1\nWhisper: %2\n교정: %3")
                                     .arg(status.vosk_available ? ok : QStringLiteral("❌"), whisper,
                                          status.refiners.join(QStringLiteral(", "))));
    } catch (const std::exception& e) {
        // A failed test also outdates a status check still running: its late reply, perhaps for
        // another address, must not replace the failure shown now.
        ++status_request_;
        _show_offer(std::nullopt, user_message(e));
        message_box::critical(this, QStringLiteral("연결 실패"), user_message(e));
    }
}

// Works in two stages: the token and user are stored and written first, then the account record is
// fetched with that token and written again. A failure in the second stage therefore cannot lose
// the login.
void SettingsDialog::_do_login_from_settings() {
    QString token;
    Json user;
    {
        LoginDialog dialog(nullptr, false);
        // An accepted dialog without a token counts as cancelled, and `cfg` stays untouched.
        if (dialog.exec() != QDialog::Accepted || dialog.result_token.isEmpty())
            return;
        token = dialog.result_token;
        user = dialog.result_user;
    }
    config::store_login(cfg, token, user);
    const QString not_saved = QStringLiteral("로그인했지만 설정 파일에 저장하지 못했습니다. "
                                             "프로그램을 다시 시작하면 다시 로그인해야 합니다.");
    // When this write fails the login still holds in `cfg` for the running program; only the file
    // lacks it.
    const bool saved = _write_settings(not_saved);

    // The account record is extra: when the fetch fails the login stands with the earlier plan values.
    try {
        Json info;
        {
            BusyCursor busy;
            info = stt_client::fetch_user_info(config::get_string(cfg, "server_url"), token);
        }
        // A reply that is not a JSON object is ignored, and the plan values already in the record
        // remain.
        if (info.is_object()) {
            config::store_plan(cfg, info);
            _write_settings(not_saved, saved); // one box is enough for one broken file
        }
    } catch (const std::exception&) {
    }
    _refresh_account_tab();
}

void SettingsDialog::_do_logout() {
    if (message_box::question(this, QStringLiteral("로그아웃"), QStringLiteral("로그아웃 하시겠습니까?")) !=
        QMessageBox::Yes)
        return;
    // The record is cleared before the write and is not restored if the write fails, unlike in
    // `_save`: the user stays logged out for this run while the file may still hold the account.
    config::clear_account(cfg);
    _write_settings(QStringLiteral("로그아웃했지만 설정 파일에 저장하지 못했습니다. "
                                   "프로그램을 다시 시작하면 로그인된 상태로 돌아갈 수 있습니다."));
    _refresh_account_tab();
}

void SettingsDialog::_open_pricing() {
    // Uses the stored address, so an edit in the URL field has no effect here before it is saved.
    url_opener::open(stt_client::pricing_url(config::get_string(cfg, "server_url")));
}

void SettingsDialog::_save() {
    // Both checks run before the record is touched, so a refusal needs no undoing. The chords come
    // first, and the language is not asked about when they are refused.
    if (!_chords_accepted() || !_confirm_language())
        return;
    // On a failed write the record goes back to what the file still holds, so that Cancel afterwards
    // leaves everything as it was; the edits stay in the widgets for another try.
    const config::Settings before = cfg;
    // Only the keys edited in this dialog are overwritten; account values from a login made while
    // the dialog was open stay in the record.
    cfg["server_url"] = to_std(ed_url->text().trimmed());
    cfg["stt_engine"] = to_std(value_at(cb_engine, ENGINE_VALS));
    cfg["language"] = to_std(value_at(cb_lang, LANG_VALS));
    cfg["refiner"] = to_std(value_at(cb_refiner, REFINER_VALS));
    cfg["hotkey_new"] = to_std(ed_hk_new->text().trimmed());
    cfg["hotkey_append"] = to_std(ed_hk_append->text().trimmed());
    cfg["max_history"] = sp_history->value();
    cfg["timeout_sec"] = sp_timeout->value();
    cfg["show_notification"] = chk_notify->isChecked();
    if (!_write_settings(
            QStringLiteral("설정을 저장하지 못했습니다. 바뀐 설정은 아직 적용되지 않았습니다."))) {
        // Assigns through the reference, so the caller's own record is put back, including any
        // login or logout done before Save was pressed.
        cfg = before;
        return;
    }
    accept();
}

// Parses both fields, then compares them, then asks about empty ones. Errors refuse the save
// outright, while an empty field needs only the user's consent.
bool SettingsDialog::_chords_accepted() {
    // Brings the shortcut tab and the field into view before the box opens, so the user returns to
    // the right place. It always returns false so that callers can return its result directly.
    const auto refuse = [this](QLineEdit* edit, const QString& why) {
        tabs->setCurrentIndex(1);
        edit->setFocus();
        message_box::critical(
            this, QStringLiteral("단축키 오류"),
            why + QStringLiteral("\n\n설정을 저장하지 않았습니다. 지금까지의 단축키가 그대로 쓰입니다."));
        return false;
    };
    // A chord the hook cannot register would silently end the working one: refuse it here. An empty
    // field stays the user's way to go without that chord.
    const std::pair<QLineEdit*, QString> fields[] = {{ed_hk_new, QStringLiteral("새로 입력")},
                                                     {ed_hk_append, QStringLiteral("이어쓰기")}};
    // An entry stays empty when its field is blank, which keeps two blank fields from being taken
    // for the same chord.
    std::optional<hotkey::Chord> chords[2];
    QStringList without_chord;
    for (int i = 0; i < 2; ++i) {
        QLineEdit* edit = fields[i].first;
        // Blank fields are gathered here and asked about once at the end, after both fields have
        // been checked for errors.
        if (edit->text().trimmed().isEmpty()) {
            without_chord << QStringLiteral("'%1'").arg(fields[i].second);
            continue;
        }
        try {
            chords[i] = hotkey::parse_chord(edit->text());
        } catch (const UserError& e) {
            // Only `UserError` is taken as a bad chord; other exceptions pass through to the
            // caller.
            return refuse(edit, user_message(e));
        }
    }
    // One press would start both actions, and only one of them can run.
    if (chords[0] && chords[1] && *chords[0] == *chords[1]) {
        // The parsed chords were compared, not the typed texts. The second field gets the focus,
        // and the message names the chord in its label form.
        return refuse(ed_hk_append,
                      QStringLiteral("새로 입력과 이어쓰기에 같은 단축키(%1)를 지정할 수 없습니다. 둘 중 "
                                     "하나를 바꿔주세요.")
                          .arg(hotkey::to_label(*chords[0])));
    }
    if (without_chord.isEmpty())
        return true;
    // With both fields blank a single question lists "'새로 입력', '이어쓰기'".
    if (message_box::question(
            this, QStringLiteral("단축키 없음"),
            QStringLiteral("단축키가 비어 있습니다: %1\n저장하면 이 동작은 트레이 메뉴에서만 "
                           "시작할 수 있습니다.\n\n이대로 저장하시겠습니까?")
                .arg(without_chord.join(QStringLiteral(", ")))) == QMessageBox::Yes)
        return true;
    tabs->setCurrentIndex(1);
    (ed_hk_new->text().trimmed().isEmpty() ? ed_hk_new : ed_hk_append)->setFocus();
    return false;
}

bool SettingsDialog::_confirm_language() {
    // Without a status there is nothing to judge by, so settings can still be saved while the
    // service is unreachable or has not answered yet.
    if (!service_status_)
        return true;
    // Languages are not greyed out in their box, which makes this question the last point where an
    // unserved one is noticed before it is stored.
    const QString why = language_unserved(*service_status_, value_at(cb_lang, LANG_VALS));
    if (why.isEmpty())
        return true;
    if (message_box::question(this, QStringLiteral("언어 확인"),
                              why + QStringLiteral("\n이대로 저장하면 받아쓰기가 거절됩니다.\n\n"
                                                   "그래도 저장하시겠습니까?")) == QMessageBox::Yes)
        return true;
    tabs->setCurrentIndex(0);
    cb_lang->setFocus();
    return false;
}

void SettingsDialog::_check_service(const QString& address) {
    // The worker keeps its own copy of the number. If the check on opening is request 1 and a
    // connection test raises the counter to 2, the late reply of request 1 no longer matches and
    // is ignored.
    const int request = ++status_request_;
    // Clears the previous status and shows the checking note until a reply arrives; meanwhile
    // every engine and refiner can be selected.
    _show_offer(std::nullopt);
    workers_->start([this, address, request](const WorkerHost::HandOver& hand_over) {
        // The worker fills only these locals and leaves the dialog's members alone; exactly one of
        // status and failure text is set by the call or its handler.
        std::optional<stt_client::ServiceStatus> status;
        QString failure;
        try {
            status = stt_client::check_status(address);
        } catch (const std::exception& e) {
            failure = user_message(e);
        }
        // The results are captured by value because the worker's locals are gone by the time the
        // queued function runs. Widgets and members are touched only in there.
        hand_over.queue([this, request, status, failure] {
            if (request == status_request_)
                _show_offer(status, failure);
        });
    });
}

void SettingsDialog::_show_offer(const std::optional<stt_client::ServiceStatus>& status,
                                 const QString& failure) {
    // On a language change the arguments are these very members, passed by reference, so the
    // assignments then copy each onto itself. Clearing a member before this point would wipe the
    // argument as well.
    service_status_ = status;
    status_failure_ = failure;
    Unserved unserved;
    // Both calls append to the same `unserved`, so engines precede refiners in the note and the
    // tooltip.
    mark_unserved(cb_engine, ENGINE_VALS, status, engine_unserved, unserved);
    mark_unserved(cb_refiner, REFINER_VALS, status, refiner_unserved, unserved);
    QStringList lines;
    QStringList details = unserved.reasons;
    if (!status) {
        // An empty failure text means the reply is still awaited; any other text means the read
        // failed.
        lines << QString::fromUtf8(failure.isEmpty() ? CHECKING_NOTE : UNREADABLE_NOTE);
        details << failure;
    } else {
        if (!unserved.names.isEmpty())
            lines << QString::fromUtf8(UNSERVED_NOTE).arg(unserved.names.join(QStringLiteral(", ")));
        // The language gets a line of its own, so at most two lines are shown; the served
        // languages are spelled out only in the tooltip.
        const QString language = language_unserved(*status, value_at(cb_lang, LANG_VALS));
        if (!language.isEmpty()) {
            lines << QString::fromUtf8(LANGUAGE_NOTE);
            details << language;
        }
    }
    lbl_offer->setText(lines.join(QLatin1Char('\n')));
    // While the status is being read the details hold just an empty text, and trimming keeps the
    // tooltip empty.
    lbl_offer->setToolTip(details.join(QLatin1Char('\n')).trimmed());
    lbl_offer->setVisible(!lines.isEmpty());
}

// Leaves `cfg` as it is on failure, so each caller decides whether to roll back: `_save` does,
// login and logout do not.
bool SettingsDialog::_write_settings(const QString& failure_text, bool report) {
    try {
        config::save(cfg);
        return true;
    } catch (const std::exception& e) {
        // The quiet path is for a second write right after one that already showed its box.
        if (!report)
            return false;
        message_box::critical(this, QStringLiteral("설정 저장 실패"),
                              failure_text + QStringLiteral("\n\n") + QString::fromUtf8(e.what()));
        return false;
    }
}
