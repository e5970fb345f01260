#include "message_box.h"

#include <deque>

namespace message_box {

namespace {

struct RecorderState {
    std::vector<Shown> shown;
    std::deque<QMessageBox::StandardButton> answers;
};

RecorderState* recorder_state = nullptr;

} // namespace

void information(QWidget* parent, const QString& title, const QString& text) {
    if (recorder_state) {
        recorder_state->shown.push_back({Kind::Information, title, text});
        return;
    }
    QMessageBox::information(parent, title, text);
}

void critical(QWidget* parent, const QString& title, const QString& text) {
    if (recorder_state) {
        recorder_state->shown.push_back({Kind::Critical, title, text});
        return;
    }
    QMessageBox::critical(parent, title, text);
}

QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text) {
    if (recorder_state) {
        recorder_state->shown.push_back({Kind::Question, title, text});
        if (recorder_state->answers.empty())
            return QMessageBox::No;
        const QMessageBox::StandardButton answer = recorder_state->answers.front();
        recorder_state->answers.pop_front();
        return answer;
    }
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No);
}

Recorder::Recorder() {
    Q_ASSERT(!recorder_state);
    recorder_state = new RecorderState;
}

Recorder::~Recorder() {
    delete recorder_state;
    recorder_state = nullptr;
}

void Recorder::queue_answer(QMessageBox::StandardButton answer) {
    recorder_state->answers.push_back(answer);
}

const std::vector<Shown>& Recorder::shown() const {
    return recorder_state->shown;
}

void Recorder::clear() {
    recorder_state->shown.clear();
}

} // namespace message_box
