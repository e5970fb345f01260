/*
 * Shows the modal boxes, or records them when recorder_state is set. Each box function checks that
 * pointer first: null leads to run_box, which blocks in exec() until the box is closed; otherwise
 * the call is noted and returns at once. Creating a Recorder sets the pointer and destroying it
 * clears it, so the recorded data lives in this one shared state, not in the Recorder object.
 */
#include "message_box.h"

#include <deque>

namespace message_box {

namespace {

struct RecorderState {
    std::vector<Shown> shown;
    std::deque<QMessageBox::StandardButton> answers;
};

// Null means real boxes. No lock guards it.
RecorderState* recorder_state = nullptr;

// Texts in these boxes come from the service and the settings: shown as they are, never as markup.
QMessageBox::StandardButton run_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                    const QString& text, QMessageBox::StandardButtons buttons) {
    QMessageBox box(icon, title, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

} // namespace

void information(QWidget* parent, const QString& title, const QString& text) {
    if (recorder_state) {
        recorder_state->shown.push_back({Kind::Information, title, text});
        return;
    }
    run_box(parent, QMessageBox::Information, title, text, QMessageBox::Ok);
}

void critical(QWidget* parent, const QString& title, const QString& text) {
    if (recorder_state) {
        recorder_state->shown.push_back({Kind::Critical, title, text});
        return;
    }
    run_box(parent, QMessageBox::Critical, title, text, QMessageBox::Ok);
}

QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text) {
    if (recorder_state) {
        recorder_state->shown.push_back({Kind::Question, title, text});
        if (recorder_state->answers.empty())
            return QMessageBox::No;
        // Answers are used in the order queued: with Yes queued once, the first question gets Yes
        // and the second gets No.
        const QMessageBox::StandardButton answer = recorder_state->answers.front();
        recorder_state->answers.pop_front();
        return answer;
    }
    return run_box(parent, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No);
}

Recorder::Recorder() {
    Q_ASSERT(!recorder_state);
    recorder_state = new RecorderState;
}

Recorder::~Recorder() {
    delete recorder_state;
    // Without the reset the next box would write into freed memory.
    recorder_state = nullptr;
}

void Recorder::queue_answer(QMessageBox::StandardButton answer) {
    recorder_state->answers.push_back(answer);
}

// The reference is into the shared state, so it ends with the Recorder.
const std::vector<Shown>& Recorder::shown() const {
    return recorder_state->shown;
}

// Queued answers stay; only the record of shown boxes is emptied.
void Recorder::clear() {
    recorder_state->shown.clear();
}

} // namespace message_box
