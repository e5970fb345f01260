/*
 * Stores each recording as two files in one folder, the audio and a JSON description, which share
 * an id as their base name. The description is what makes a recording count as kept: it is written
 * last, deleted first, and looked for before audio is handed out. Nothing is cached, so each call
 * works from what the folder holds at that moment. Keeping a recording ends with a pass that
 * clears leftover halves and enforces the limits.
 */
#include "kept_recordings.h"

#include "atomic_file.h"
#include "errors.h"
#include "json_util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <utility>

namespace {

const QString WAV_SUFFIX = QStringLiteral(".wav");
const QString META_SUFFIX = QStringLiteral(".json");
// Ids are the local time of keeping and a counter: their text order is their age order.
const QString ID_TIME_FORMAT = QStringLiteral("yyyyMMdd-HHmmss-zzz");

// Only ids of our own making reach the file system: nothing from outside can name another file.
bool is_valid_id(const QString& id) {
    static const QRegularExpression pattern(QStringLiteral("^[0-9]{8}-[0-9]{6}-[0-9]{3}-[0-9]{3}$"));
    return pattern.match(id).hasMatch();
}

qint64 file_size(const QString& path) {
    return QFileInfo(path).size();
}

} // namespace

// A count limit of zero or less becomes 1.
KeptRecordings::KeptRecordings(QString dir, qint64 max_bytes, int max_count)
    : dir_(std::move(dir)), max_bytes_(max_bytes), max_count_(qMax(1, max_count)) {}

QString KeptRecordings::keep(const QByteArray& wav, double seconds, const QString& reason) {
    const QDir dir(dir_);
    // mkpath also succeeds when the folder is already there.
    if (!dir.mkpath(QStringLiteral(".")))
        throw UserError(
            QStringLiteral("녹음을 보관할 폴더를 만들 수 없습니다: %1").arg(QDir::toNativeSeparators(dir_)));
    const QDateTime now = QDateTime::currentDateTime();
    const QString stamp = now.toString(ID_TIME_FORMAT);
    QString id;
    // The counter separates recordings kept within the same millisecond. An id is free only when
    // neither file exists, so a leftover half is not paired with a new recording.
    for (int n = 0; n < 1000; ++n) {
        // Padding to three digits keeps text order equal to number order: 7 becomes 007 and sorts
        // before 010.
        id = QStringLiteral("%1-%2").arg(stamp).arg(n, 3, 10, QLatin1Char('0'));
        if (!QFile::exists(dir.filePath(id + WAV_SUFFIX)) && !QFile::exists(dir.filePath(id + META_SUFFIX)))
            break;
    }
    const Json meta = {{"recorded_at", now.toString(Qt::ISODateWithMs).toStdString()},
                       {"seconds", seconds},
                       {"reason", reason.toStdString()}};
    // The audio first: a listed entry (its description) always has its audio whole beside it.
    write_file_atomically(dir.filePath(id + WAV_SUFFIX), wav);
    // Without its description the audio could never be listed, so it is taken away again before
    // the caller gets the error.
    try {
        write_file_atomically(dir.filePath(id + META_SUFFIX), json_util::dump_file_layout(meta));
    } catch (const UserError&) {
        QFile::remove(dir.filePath(id + WAV_SUFFIX));
        throw;
    }
    // Pruning must wait until both files exist: audio without a description would be deleted as a
    // leftover half.
    _prune(id);
    return id;
}

QList<KeptRecordings::Entry> KeptRecordings::entries() const {
    QList<Entry> out;
    const QDir dir(dir_);
    QStringList names = dir.entryList({QStringLiteral("*") + META_SUFFIX}, QDir::Files, QDir::Name);
    std::reverse(names.begin(), names.end());
    for (const QString& name : names) {
        const QString id = name.chopped(META_SUFFIX.size());
        if (!is_valid_id(id) || !QFile::exists(dir.filePath(id + WAV_SUFFIX)))
            continue;
        QFile file(dir.filePath(name));
        // An unreadable or damaged description drops only its own entry, not the whole list.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const std::optional<Json> meta = json_util::parse(file.readAll());
        if (!meta || !meta->is_object())
            continue;
        Entry entry;
        entry.id = id;
        // A missing or malformed time leaves recorded_at invalid, and the entry is still listed.
        entry.recorded_at = QDateTime::fromString(
            json_util::string_field(*meta, "recorded_at").value_or(QString()), Qt::ISODateWithMs);
        const auto seconds = meta->find("seconds");
        entry.seconds = seconds != meta->end() && seconds->is_number() ? seconds->get<double>() : 0.0;
        entry.reason = json_util::string_field(*meta, "reason").value_or(QString());
        out.append(entry);
    }
    return out;
}

QByteArray KeptRecordings::wav(const QString& id) const {
    QFile file(QDir(dir_).filePath(id + WAV_SUFFIX));
    // The id is checked first, so a malformed one never gets as far as opening a file.
    if (!is_valid_id(id) || !QFile::exists(QDir(dir_).filePath(id + META_SUFFIX)) ||
        !file.open(QIODevice::ReadOnly))
        throw UserError(QStringLiteral("보관된 녹음을 찾을 수 없습니다."));
    return file.readAll();
}

void KeptRecordings::remove(const QString& id) {
    if (!is_valid_id(id))
        return;
    const QDir dir(dir_);
    // The description first: an entry is never listed without its audio.
    QFile::remove(dir.filePath(id + META_SUFFIX));
    // If the program ends before this line, the audio left behind is cleared by the next _prune.
    QFile::remove(dir.filePath(id + WAV_SUFFIX));
}

void KeptRecordings::_prune(const QString& newest) {
    const QDir dir(dir_);
    // Halves of a keep that ended half way (the program killed between the two files) go first.
    for (const QString& name : dir.entryList({QStringLiteral("*") + WAV_SUFFIX}, QDir::Files)) {
        const QString id = name.chopped(WAV_SUFFIX.size());
        if (is_valid_id(id) && !QFile::exists(dir.filePath(id + META_SUFFIX)))
            QFile::remove(dir.filePath(name));
    }
    QStringList ids;
    qint64 bytes = 0;
    for (const QString& name : dir.entryList({QStringLiteral("*") + META_SUFFIX}, QDir::Files, QDir::Name)) {
        const QString id = name.chopped(META_SUFFIX.size());
        if (!is_valid_id(id))
            continue;
        // A description without audio is deleted and counts towards neither limit.
        if (!QFile::exists(dir.filePath(id + WAV_SUFFIX))) {
            QFile::remove(dir.filePath(name));
            continue;
        }
        ids << id;
        // Both files of a pair count towards the byte limit.
        bytes += file_size(dir.filePath(id + WAV_SUFFIX)) + file_size(dir.filePath(name));
    }
    // Oldest first; the recording just kept stays even when it alone is over the bound.
    while (!ids.isEmpty() && ids.first() != newest && (ids.size() > max_count_ || bytes > max_bytes_)) {
        // With a count limit of 3 and five ids, the first two go, and more follow only while the
        // bytes are still over. The list shrinks even if a deletion fails, so the loop ends.
        const QString id = ids.takeFirst();
        // The sizes must be read before remove, because a missing file reports 0.
        bytes -= file_size(dir.filePath(id + WAV_SUFFIX)) + file_size(dir.filePath(id + META_SUFFIX));
        remove(id);
    }
}
