/*
 * Keeps the dictation history as a list in memory, oldest first, and mirrors it to history.json.
 * The constructor loads the file once; after that each change is made in memory and then the file
 * is rewritten as a whole. The size limit applies to what is written, not to the list in memory.
 */
#include "history_manager.h"

#include "app_paths.h"
#include "atomic_file.h"
#include "text_util.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QStringList>
#include <algorithm>

namespace {

const int UNDO_PREVIEW_LENGTH = 40;

// Only a record whose text can be shown and pasted again is usable; anything else in a hand-edited
// file is left out rather than ending the program.
bool is_usable_record(const Json& value) {
    return json_util::string_field(value, "text").has_value();
}

QString now_stamp() {
    // The C locale keeps ASCII digits whatever the user's locale is.
    return QLocale::c().toString(QDateTime::currentDateTime(), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

} // namespace

QString HISTORY_FILE() {
    return QDir(app_paths::app_dir()).filePath(QStringLiteral("history.json"));
}

// A limit below 1 is raised to 1, so the newest record is always among those written.
HistoryManager::HistoryManager(int max_size) : max_size_(std::max(1, max_size)) {
    _load();
}

// The record joins the list before the write, so it stays in memory even if _save() throws.
void HistoryManager::add(const QString& text, const QString& engine, const QString& refiner) {
    Json record = Json::object();
    record["ts"] = json_util::to_std(now_stamp());
    record["text"] = json_util::to_std(text);
    record["engine"] = json_util::to_std(engine);
    record["refiner"] = json_util::to_std(refiner);
    _data.push_back(std::move(record));
    _save();
}

// Newest first, the reverse of the stored order; a negative `n` gives an empty list.
std::vector<Json> HistoryManager::get_recent(int n) const {
    const size_t count = std::min(_data.size(), static_cast<size_t>(std::max(0, n)));
    return std::vector<Json>(_data.rbegin(), _data.rbegin() + static_cast<std::ptrdiff_t>(count));
}

std::optional<QString> HistoryManager::undo_last() {
    if (_data.empty())
        return std::nullopt;
    const QString text = json_util::string_field(_data.back(), "text").value_or(QString());
    _data.pop_back();
    _save();
    return text;
}

void HistoryManager::clear() {
    _data.clear();
    _save();
}

// The index counts from the oldest record: of five, the first one get_recent() returns is index 4
// here.
void HistoryManager::remove_at(int index) {
    if (index < 0 || index >= size())
        return;
    _data.erase(_data.begin() + index);
    _save();
}

void HistoryManager::_load() {
    _data.clear();
    QFile file(HISTORY_FILE());
    if (!file.open(QIODevice::ReadOnly))
        return;
    const std::optional<Json> parsed = json_util::parse(file.readAll());
    if (!parsed || !parsed->is_array())
        return;
    for (const Json& value : *parsed) {
        if (is_usable_record(value))
            _data.push_back(value);
    }
}

// Writes the newest max_size_ records. With a limit of 50 and 51 in memory the oldest is left out
// of the file, but it is written again once a newer one is removed.
void HistoryManager::_save() const {
    const size_t keep = std::min(_data.size(), static_cast<size_t>(max_size_));
    Json array = Json::array();
    for (auto it = _data.end() - static_cast<std::ptrdiff_t>(keep); it != _data.end(); ++it)
        array.push_back(*it);
    write_file_atomically(HISTORY_FILE(), json_util::dump_file_layout(array));
}

// The preview is cut by code points, so a character outside the 16-bit range is not split in half.
HistoryNotice undo_notification_text(const std::optional<QString>& removed) {
    const QString text = removed && !removed->isEmpty()
                             ? QStringLiteral("마지막 기록 삭제: %1")
                                   .arg(text_util::first_code_points(*removed, UNDO_PREVIEW_LENGTH))
                             : QStringLiteral("취소할 기록이 없습니다.");
    return {QStringLiteral("히스토리"), text, 2000};
}
