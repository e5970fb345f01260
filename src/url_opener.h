#pragma once

#include <QString>
#include <QStringList>

// Opens a web address in the user's default browser. Whether a browser started is not reported.
namespace url_opener {

void open(const QString& url);

// Test seam, GUI thread only: while a Recorder exists the addresses are recorded and nothing starts.
class Recorder {
public:
    Recorder();
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    QStringList opened() const;
};

} // namespace url_opener
