#pragma once

#include "json_util.h"

#include <QString>
#include <optional>
#include <vector>

// Full path of history.json in the application directory.
QString HISTORY_FILE();

// The texts the program has pasted, oldest first, kept in history.json. The list in memory holds every
// record since start; the file holds only the newest `max_size` of them.
class HistoryManager {
public:
    // Loads the file. A max_size below 1 counts as 1.
    explicit HistoryManager(int max_size = 50);

    // Appends a record stamped with the local time and writes the file. A failed write throws UserError;
    // the record stays in memory.
    void add(const QString& text, const QString& engine, const QString& refiner);

    // At most `n` records, newest first. Never writes.
    std::vector<Json> get_recent(int n = 10) const;

    // Removes the newest record, writes the file and returns its text; nothing (and no write) when the
    // history is empty. A failed write throws UserError; the record stays removed.
    std::optional<QString> undo_last();

    // Removes every record and writes the file.
    void clear();

    // Removes the record at `index` of the list in memory (0 is the oldest) and writes the file; an index
    // outside the list changes nothing. A failed write throws UserError; the record stays removed.
    void remove_at(int index);

    int max_size() const { return max_size_; }
    int size() const { return static_cast<int>(_data.size()); }

private:
    void _load();
    void _save() const;

    int max_size_;
    std::vector<Json> _data;
};

// What the tray notification of the undo command shows: an information notification.
struct HistoryNotice {
    QString title;
    QString text;
    int timeout_ms;
};

// The undo command's notification for the result of undo_last().
HistoryNotice undo_notification_text(const std::optional<QString>& removed);
