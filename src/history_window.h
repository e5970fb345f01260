#pragma once

#include "kept_recordings.h"

#include <QList>
#include <QWidget>

class HistoryManager;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPlainTextEdit;
class QPushButton;

// The window of the dictation history: recordings that could not be transcribed first, then the pasted
// texts newest first, filtered by a search field as the user types. For the selected text it copies
// (Ctrl+C), pastes again (Enter, double click) and deletes (Delete); a kept recording can be sent again.
// Pasting and sending again are the caller's: the window only asks for them. Closing hides it.
class HistoryWindow : public QWidget {
    Q_OBJECT

public:
    explicit HistoryWindow(HistoryManager& history);

    // Reads the history again (after the caller added or removed a record) and shows `kept`, the
    // recordings to offer for sending again, newest first. The selection stays on the same record where
    // it still exists.
    void reload(const QList<KeptRecordings::Entry>& kept);
    // As at a first opening: no search, the newest row selected, the keys going to the search field.
    void start_over();

    QLineEdit* ed_search;
    QListWidget* list;
    QPlainTextEdit* txt_selected;
    QLabel* lbl_status;
    QPushButton* btn_copy;
    QPushButton* btn_paste;
    QPushButton* btn_delete;
    QPushButton* btn_resend;

signals:
    // The user wants `text` pasted again into the window they were typing in.
    void paste_requested(const QString& text);
    void resend_requested(const QString& id);
    void remove_kept_requested(const QString& id);
    // The window lost the keyboard focus to another window.
    void deactivated();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void _rebuild(bool same_record = true);
    void _filter();
    void _on_selection();
    void _copy();
    void _paste();
    void _delete();
    void _resend();
    // The row the user acts on: the current one, when it is shown.
    QListWidgetItem* _chosen() const;
    bool _handle_key(QObject* watched, class QKeyEvent* key);

    HistoryManager& history_;
    QList<KeptRecordings::Entry> kept_;
};
