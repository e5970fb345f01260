/*
 * Shows recordings that could not be transcribed and the pasted texts as rows of one list, and
 * turns keys, buttons and double clicks into actions on the current row. _rebuild() fills the list
 * from kept_ and the history, _filter() hides what the search does not match and settles the
 * current row, and _on_selection() brings the text pane and the buttons in line with it. The
 * actions take their row from _chosen(), so a hidden row is not acted on. Texts are removed here
 * directly; pasting, resending and dropping a recording go out as signals.
 */
#include "history_window.h"

#include "errors.h"
#include "history_manager.h"
#include "json_util.h"
#include "text_util.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyleOption>
#include <QVBoxLayout>

namespace {

// The # names are the object names the constructor and button() set; a name changed on one side
// only loses its style without an error.
const char* const STYLE = R"(
QWidget#history { background: #1e293b; color: #e2e8f0; }
QLineEdit, QListWidget, QPlainTextEdit { background: #0f172a; color: #e2e8f0; border: 1px solid #334155;
    border-radius: 8px; padding: 6px; font-size: 13px; }
QLineEdit:focus, QListWidget:focus { border-color: #38bdf8; }
QListWidget::item { padding: 6px 4px; border-bottom: 1px solid #1e293b; }
QListWidget::item:selected { background: #334155; color: #e2e8f0; }
QLabel#status { color: #64748b; font-size: 12px; }
QPushButton { border: none; border-radius: 8px; padding: 8px 14px; font-size: 13px; font-weight: 700;
    background: #334155; color: #e2e8f0; }
QPushButton#btn_paste { background: #38bdf8; color: #0f172a; }
QPushButton#btn_delete { color: #fca5a5; }
QPushButton:disabled { color: #64748b; background: #273449; }
)";

// Item data: what a row stands for.
enum Role {
    KIND = Qt::UserRole,
    RECORD_INDEX, // a text's index in the history's list in memory, 0 the oldest
    // Set on kept rows only, as RECORD_INDEX and FULL_TEXT are on text rows only; asking a row for
    // a role it lacks gives an invalid QVariant, which _rebuild() relies on.
    KEPT_ID,
    FULL_TEXT,
    SEARCHED, // what the search field is matched against
};
enum Kind { TEXT_ROW, KEPT_ROW };

const int PREVIEW_LENGTH = 80;
const QString NOTHING_STORED = QStringLiteral("저장된 기록이 없습니다.");
const QString NOTHING_FOUND = QStringLiteral("검색 결과가 없습니다.");

// One line of a text for its row: line breaks as "↵", so that every row has the same height.
QString one_line(const QString& text) {
    QString line = text;
    // CRLF goes first: with "\n" replaced first, a stray "\r" would stay in the row. "a\r\nb"
    // becomes "a ↵ b".
    line.replace(QLatin1String("\r\n"), QStringLiteral(" ↵ "))
        .replace(QLatin1Char('\n'), QStringLiteral(" ↵ "));
    return text_util::preview(line, PREVIEW_LENGTH);
}

QString kept_row_text(const KeptRecordings::Entry& entry) {
    const QString when = QLocale::c().toString(entry.recorded_at, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // One arg() call with three strings fills the places in a single pass, so a "%1" inside the
    // reason stays as it is.
    return QStringLiteral("⚠️ 인식하지 못한 녹음 (%1초)\n%2  ·  %3")
        .arg(QString::number(entry.seconds, 'f', 1), when, entry.reason);
}

QPushButton* button(const QString& text, const char* name, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QLatin1String(name));
    // Enter belongs to the list (paste), not to whichever button last had the focus.
    b->setAutoDefault(false);
    return b;
}

} // namespace

HistoryWindow::HistoryWindow(HistoryManager& history) : QWidget(nullptr), history_(history) {
    setObjectName(QStringLiteral("history"));
    setWindowTitle(QStringLiteral("Ondel 히스토리"));
    setStyleSheet(QString::fromUtf8(STYLE));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(10);

    ed_search = new QLineEdit(this);
    ed_search->setPlaceholderText(QStringLiteral("🔍 검색"));
    ed_search->setClearButtonEnabled(true);
    layout->addWidget(ed_search);

    list = new QListWidget(this);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setUniformItemSizes(false);
    list->setTextElideMode(Qt::ElideRight);
    layout->addWidget(list, 3);

    txt_selected = new QPlainTextEdit(this);
    txt_selected->setReadOnly(true);
    txt_selected->setPlaceholderText(QStringLiteral("선택한 기록의 전체 내용이 여기에 표시됩니다."));
    layout->addWidget(txt_selected, 1);

    lbl_status = new QLabel(this);
    lbl_status->setObjectName(QStringLiteral("status"));
    lbl_status->setTextFormat(Qt::PlainText);
    lbl_status->setWordWrap(true);
    layout->addWidget(lbl_status);

    auto* buttons = new QHBoxLayout;
    btn_paste = button(QStringLiteral("📥  다시 붙여넣기"), "btn_paste", this);
    btn_copy = button(QStringLiteral("📋  복사"), "btn_copy", this);
    btn_resend = button(QStringLiteral("🔁  다시 보내기"), "btn_resend", this);
    btn_delete = button(QStringLiteral("🗑  삭제"), "btn_delete", this);
    buttons->addWidget(btn_paste);
    buttons->addWidget(btn_copy);
    buttons->addWidget(btn_resend);
    buttons->addStretch(1);
    buttons->addWidget(btn_delete);
    layout->addLayout(buttons);

    connect(ed_search, &QLineEdit::textChanged, this, &HistoryWindow::_filter);
    connect(list, &QListWidget::currentItemChanged, this, &HistoryWindow::_on_selection);
    connect(list, &QListWidget::itemDoubleClicked, this, [this] {
        if (QListWidgetItem* item = _chosen())
            item->data(KIND).toInt() == KEPT_ROW ? _resend() : _paste();
    });
    connect(btn_copy, &QPushButton::clicked, this, &HistoryWindow::_copy);
    connect(btn_paste, &QPushButton::clicked, this, &HistoryWindow::_paste);
    connect(btn_delete, &QPushButton::clicked, this, &HistoryWindow::_delete);
    connect(btn_resend, &QPushButton::clicked, this, &HistoryWindow::_resend);
    for (QWidget* child :
         {static_cast<QWidget*>(ed_search), static_cast<QWidget*>(list), static_cast<QWidget*>(txt_selected),
          static_cast<QWidget*>(btn_copy), static_cast<QWidget*>(btn_paste),
          static_cast<QWidget*>(btn_delete), static_cast<QWidget*>(btn_resend)})
        child->installEventFilter(this);

    // In text units, so the window grows with the font at every scaling.
    const QFontMetrics metrics = fontMetrics();
    resize(qMax(sizeHint().width(), metrics.averageCharWidth() * 72), metrics.height() * 28);
    _rebuild();
    ed_search->setFocus();
}

void HistoryWindow::reload(const QList<KeptRecordings::Entry>& kept) {
    kept_ = kept;
    _rebuild();
}

// clear() filters again only if there was a search to clear, and that happens before the row is
// reset. So _filter() is called here as well: with no current row it starts at row 0 and selects
// the first one.
void HistoryWindow::start_over() {
    ed_search->clear();
    list->setCurrentRow(-1);
    _filter();
    ed_search->setFocus();
}

// Fills the list anew and picks the current row. same_record is false after _delete(), where an
// index no longer identifies a record: with 2 removed from 0 to 4, the old 3 becomes 2, and
// looking for 2 would select the row above the gap.
void HistoryWindow::_rebuild(bool same_record) {
    // The same record stays selected: texts by their index (appends do not move it), recordings by id.
    // After a delete the row that took the deleted one's place is selected instead.
    const QListWidgetItem* current = same_record ? list->currentItem() : nullptr;
    // Row and keys are read before clear(), which deletes the items and leaves `current` dangling.
    const int old_row = list->currentRow();
    const QVariant old_index = current ? current->data(RECORD_INDEX) : QVariant();
    const QVariant old_id = current ? current->data(KEPT_ID) : QVariant();

    // Clearing and filling would otherwise fire currentItemChanged for half-built rows; _filter()
    // at the end calls _on_selection() itself.
    const QSignalBlocker block(list);
    list->clear();
    for (const KeptRecordings::Entry& entry : kept_) {
        auto* item = new QListWidgetItem(kept_row_text(entry), list);
        item->setData(KIND, KEPT_ROW);
        item->setData(KEPT_ID, entry.id);
        item->setData(SEARCHED, item->text());
        item->setForeground(QColor(QStringLiteral("#fca5a5")));
    }
    const std::vector<Json> records = history_.get_recent(history_.size());
    // get_recent() gives the newest first while remove_at() counts from the oldest, so the index
    // runs down: three records get 2, 1 and 0.
    int index = history_.size();
    for (const Json& record : records) {
        --index;
        const QString text = json_util::string_field(record, "text").value_or(QString());
        // A hand-edited record may lack these; its text is still shown.
        const QString ts = json_util::string_field(record, "ts").value_or(QString());
        const QString engine = json_util::string_field(record, "engine").value_or(QStringLiteral("?"));
        auto* item =
            new QListWidgetItem(QStringLiteral("%1\n%2  ·  [%3]").arg(one_line(text), ts, engine), list);
        item->setData(KIND, TEXT_ROW);
        item->setData(RECORD_INDEX, index);
        item->setData(FULL_TEXT, text);
        item->setData(SEARCHED, text);
        item->setToolTip(text_util::preview(text, 500));
    }

    int row = -1;
    for (int i = 0; i < list->count() && row < 0; ++i) {
        const QListWidgetItem* item = list->item(i);
        // The isValid() checks matter because two invalid QVariants compare equal: with a text
        // selected old_id is invalid, and without the check the first text row, which has no
        // KEPT_ID either, would match.
        if ((old_index.isValid() && item->data(RECORD_INDEX) == old_index) ||
            (old_id.isValid() && item->data(KEPT_ID) == old_id))
            row = i;
    }
    // The record is gone or was not looked for, so the same position is used, capped at the end:
    // old row 4 with 4 rows left gives 3, and an empty list gives -1, no current row.
    if (row < 0 && old_row >= 0)
        row = qMin(old_row, list->count() - 1);
    list->setCurrentRow(row);
    _filter();
}

// Hides rows rather than removing them, so row numbers and data stay valid while the search
// changes. An empty search matches every row.
void HistoryWindow::_filter() {
    const QString needle = ed_search->text().trimmed();
    int shown = 0;
    for (int i = 0; i < list->count(); ++i) {
        QListWidgetItem* item = list->item(i);
        const bool match = item->data(SEARCHED).toString().contains(needle, Qt::CaseInsensitive);
        item->setHidden(!match);
        shown += match ? 1 : 0;
    }
    // The selection follows the filter: always on a shown row while there is one, the next one down
    // from where it was when it can.
    if (!_chosen()) {
        // The search starts at the current row and wraps round: from 3 in 5 rows it tries 3, 4, 0,
        // 1, 2. If nothing is shown, row stays -1 and the current row is dropped. With an empty
        // list the loop does not run, so there is no modulo by zero.
        const int from = qMax(0, list->currentRow());
        int row = -1;
        for (int i = 0; i < list->count() && row < 0; ++i) {
            const int candidate = (from + i) % list->count();
            if (!list->item(candidate)->isHidden())
                row = candidate;
        }
        list->setCurrentRow(row);
    }
    lbl_status->setText(shown > 0 ? QString() : list->count() == 0 ? NOTHING_STORED : NOTHING_FOUND);
    // Called directly because hiding or showing a row does not change the current item, and
    // because _rebuild() blocks the list's signals.
    _on_selection();
}

QListWidgetItem* HistoryWindow::_chosen() const {
    QListWidgetItem* item = list->currentItem();
    return item && !item->isHidden() ? item : nullptr;
}

void HistoryWindow::_on_selection() {
    const QListWidgetItem* item = _chosen();
    const bool text_row = item && item->data(KIND).toInt() == TEXT_ROW;
    const bool kept_row = item && item->data(KIND).toInt() == KEPT_ROW;
    // A kept recording has no FULL_TEXT; its row text, with time and reason, is shown instead.
    txt_selected->setPlainText(text_row ? item->data(FULL_TEXT).toString() : item ? item->text() : QString());
    btn_copy->setEnabled(text_row);
    btn_paste->setEnabled(text_row);
    btn_resend->setEnabled(kept_row);
    btn_delete->setEnabled(item != nullptr);
}

void HistoryWindow::_copy() {
    const QListWidgetItem* item = _chosen();
    if (!item || item->data(KIND).toInt() != TEXT_ROW)
        return;
    QGuiApplication::clipboard()->setText(item->data(FULL_TEXT).toString());
    lbl_status->setText(QStringLiteral("📋 클립보드에 복사했습니다."));
}

void HistoryWindow::_paste() {
    const QListWidgetItem* item = _chosen();
    if (!item || item->data(KIND).toInt() != TEXT_ROW)
        return;
    // Copied before hide() and the signal: a slot that answers either with reload() clears the
    // list and deletes the item.
    const QString text = item->data(FULL_TEXT).toString();
    // Out of the way first: the paste goes to the window the user was typing in, never to this one.
    hide();
    emit paste_requested(text);
}

void HistoryWindow::_delete() {
    const QListWidgetItem* item = _chosen();
    if (!item)
        return;
    if (item->data(KIND).toInt() == KEPT_ROW) {
        // The recording is not this window's to remove: the row stays until the owner calls
        // reload() with a list without it. The item is not touched after the signal, as that call
        // may come from inside it.
        emit remove_kept_requested(item->data(KEPT_ID).toString());
        return;
    }
    QString failure;
    try {
        history_.remove_at(item->data(RECORD_INDEX).toInt());
    } catch (const UserError& e) {
        // The record is gone from memory all the same; the file could not follow.
        failure = user_message(e);
    }
    _rebuild(false);
    // Comes after _rebuild(), whose _filter() overwrites the label.
    if (!failure.isEmpty())
        lbl_status->setText(QStringLiteral("❌ %1").arg(failure));
}

void HistoryWindow::_resend() {
    const QListWidgetItem* item = _chosen();
    if (!item || item->data(KIND).toInt() != KEPT_ROW)
        return;
    const QString id = item->data(KEPT_ID).toString();
    // Its text is pasted like a text pasted again, once the service has answered.
    hide();
    emit resend_requested(id);
}

bool HistoryWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && _handle_key(watched, static_cast<QKeyEvent*>(event)))
        return true;
    return QWidget::eventFilter(watched, event);
}

bool HistoryWindow::_handle_key(QObject* watched, QKeyEvent* key) {
    const bool in_search = watched == ed_search;
    if (key->key() == Qt::Key_Escape) {
        close();
        return true;
    }
    // The text pane and the buttons keep their own keys, such as Ctrl+C on a part of the text; of
    // their keys only Escape is taken.
    if (watched != ed_search && watched != list)
        return false;
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && key->modifiers() == Qt::NoModifier) {
        if (const QListWidgetItem* item = _chosen())
            item->data(KIND).toInt() == KEPT_ROW ? _resend() : _paste();
        return true;
    }
    // In the search field these keys keep their editing meaning unless nothing there would use them.
    if (key->matches(QKeySequence::Copy) && !(in_search && ed_search->hasSelectedText())) {
        _copy();
        return true;
    }
    // The field uses Delete if there is a selection or a character to the right of the cursor. In
    // "abc" with the cursor at 1 it removes the "b"; at 3 it would do nothing, so the key deletes
    // the record.
    const bool field_uses_delete =
        in_search && (ed_search->hasSelectedText() || ed_search->cursorPosition() < ed_search->text().size());
    if (key->key() == Qt::Key_Delete && key->modifiers() == Qt::NoModifier && !field_uses_delete) {
        _delete();
        return true;
    }
    if (in_search && (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down ||
                      key->key() == Qt::Key_PageUp || key->key() == Qt::Key_PageDown)) {
        // The list moves while typing goes on in the search field.
        QKeyEvent copy(key->type(), key->key(), key->modifiers(), key->text());
        // Passes through eventFilter() once more with the list as target; these keys match nothing
        // there, so the list handles them itself.
        QCoreApplication::sendEvent(list, &copy);
        return true;
    }
    return false;
}

bool HistoryWindow::event(QEvent* event) {
    if (event->type() == QEvent::WindowDeactivate)
        emit deactivated();
    return QWidget::event(event);
}

void HistoryWindow::paintEvent(QPaintEvent* /*event*/) {
    // A plain QWidget paints its style-sheet background only when asked to.
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
}
