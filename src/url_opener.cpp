/*
 * One file-wide list pointer decides whether open() launches or records; Recorder's constructor
 * sets it, its destructor clears it.
 */
#include "url_opener.h"

#include <QDesktopServices>
#include <QUrl>

namespace url_opener {

namespace {
QStringList* recorded = nullptr;
}

void open(const QString& url) {
    if (recorded) {
        recorded->append(url);
        return;
    }
    QDesktopServices::openUrl(QUrl(url));
}

Recorder::Recorder() {
    Q_ASSERT(!recorded);
    recorded = new QStringList;
}

Recorder::~Recorder() {
    delete recorded;
    // Null sends open() back to launching; left dangling, it would append to freed memory.
    recorded = nullptr;
}

QStringList Recorder::opened() const {
    return *recorded;
}

} // namespace url_opener
