#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

// Recordings that could not be transcribed (time-out, service unreachable, refused), kept in the user's
// data folder so that they can be sent again from the history window. Bounded: beyond the limits the
// oldest are removed. Every file is written whole.
class KeptRecordings {
public:
    struct Entry {
        QString id;            // stable, file-name safe
        QDateTime recorded_at; // local time
        double seconds = 0.0;  // length of the audio
        QString reason;        // the user's text of why it was kept
    };

    explicit KeptRecordings(QString dir, qint64 max_bytes = 200LL * 1024 * 1024, int max_count = 50);

    // Keeps `wav`; returns its id. Throws UserError when it cannot be written.
    QString keep(const QByteArray& wav, double seconds, const QString& reason);
    // Newest first.
    QList<Entry> entries() const;
    // The audio of `id`; throws UserError when it is gone.
    QByteArray wav(const QString& id) const;
    void remove(const QString& id);

private:
    // Removes the oldest beyond the bounds, and halves of unfinished keeps; `newest` always stays.
    void _prune(const QString& newest);

    QString dir_;
    qint64 max_bytes_;
    int max_count_;
};
