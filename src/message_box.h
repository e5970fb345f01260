#pragma once

#include <QMessageBox>
#include <QString>
#include <vector>

// The program's modal message boxes: Qt's standard information, critical and Yes/No question boxes.
// While a Recorder exists nothing is shown: each box is recorded and a question returns the next queued
// answer (No when none is queued), so tests never wait for a click.
namespace message_box {

void information(QWidget* parent, const QString& title, const QString& text);
void critical(QWidget* parent, const QString& title, const QString& text);
// Yes/No question; returns QMessageBox::Yes or QMessageBox::No.
QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text);

enum class Kind { Information, Critical, Question };

struct Shown {
    Kind kind;
    QString title;
    QString text;
};

// Test seam, GUI thread only. At most one at a time.
class Recorder {
public:
    Recorder();
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    void queue_answer(QMessageBox::StandardButton answer);
    const std::vector<Shown>& shown() const;
    void clear();
};

} // namespace message_box
