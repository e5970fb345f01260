#pragma once

#include <QByteArray>
#include <QString>

// Replaces the file at `path` with `content` as a whole (common/atomic_write.h): a crash or a full disk
// never leaves a truncated file behind. Throws UserError with a Korean text and the platform's message.
void write_file_atomically(const QString& path, const QByteArray& content);
