/*
 * Formats sizes and progress, and runs the dialog that downloads a speech model. _download copies
 * what it needs from the widgets and starts a worker, which talks back only through queued calls:
 * progress reports, then one of _on_done, _on_stopped or _on_failed. Those three end the running
 * state, while _stop merely raises the shared cancel flag and waits for the worker to notice.
 * Closing during a download therefore takes two steps: reject() asks for the stop, and the outcome
 * closes the dialog.
 */
#include "model_dialog.h"

#include "errors.h"
#include "model_download.h"
#include "ui_settings.h"
#include "worker_host.h"

#include <QComboBox>
#include <QDir>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <filesystem>

namespace model_dialog {

// Units step by 1024, with one decimal for GB and for anything under 10 MB: 2,621,440 bytes give
// "2.5 MB", 488,636,416 give "466 MB" and 1,610,612,736 give "1.5 GB".
QString size_text(std::uint64_t bytes) {
    const double mib = double(bytes) / (1024.0 * 1024.0);
    if (mib >= 1024.0)
        return QStringLiteral("%1 GB").arg(mib / 1024.0, 0, 'f', 1);
    if (mib >= 10.0)
        return QStringLiteral("%1 MB").arg(std::llround(mib));
    return QStringLiteral("%1 MB").arg(mib, 0, 'f', 1);
}

QString progress_text(const models::Progress& progress) {
    QString text = size_text(progress.received);
    if (progress.total > 0)
        text += QStringLiteral(" / ") + size_text(progress.total);
    // Below one byte per second the speed and the time left are both omitted, which also keeps the
    // division below away from zero.
    if (progress.bytes_per_second >= 1.0) {
        text += QStringLiteral(" · %1/s").arg(size_text(std::uint64_t(progress.bytes_per_second)));
        // The sizes are unsigned, so the subtraction is done only when something is left; an
        // unknown total of 0 fails this test too.
        if (progress.total > progress.received) {
            const auto left =
                std::llround(double(progress.total - progress.received) / progress.bytes_per_second);
            // With 420 MB left at 2.1 MB/s, left is 200, shown as 3 minutes (200 / 60) and 20
            // seconds (200 % 60).
            text += left >= 60 ? QStringLiteral(" · 남은 시간 %1분 %2초").arg(left / 60).arg(left % 60)
                               : QStringLiteral(" · 남은 시간 %1초").arg(left);
        }
    }
    return text;
}

} // namespace model_dialog

namespace {

// Appended after the shared style. The #btn_download rule matches by object name, so it depends on
// the name given to make_button.
const char* const EXTRA_STYLE = R"(
QProgressBar { background: #0f172a; color: #e2e8f0; border: 1px solid #334155; border-radius: 6px;
               text-align: center; height: 18px; }
QProgressBar::chunk { background: #38bdf8; border-radius: 5px; }
QPushButton#btn_download { background: #2563eb; color: white; }
)";

QPushButton* make_button(const QString& text, const char* name) {
    auto* button = new QPushButton(text);
    button->setObjectName(QString::fromLatin1(name));
    // Buttons in a QDialog are auto-default, so Enter in the address field would otherwise press
    // one of them.
    button->setAutoDefault(false);
    return button;
}

QString row_text(const models::Model& model, bool recommended) {
    QString text = QStringLiteral("%1 — %2, 메모리 약 %3 필요")
                       .arg(QString::fromStdString(model.name), model_dialog::size_text(model.size_bytes),
                            model_dialog::size_text(model.memory_bytes));
    if (recommended)
        text += QStringLiteral(" (이 컴퓨터에 권장)");
    return text;
}

} // namespace

ModelDialog::ModelDialog(Setup setup, QWidget* parent)
    : QDialog(parent), setup_(std::move(setup)), workers_(std::make_unique<WorkerHost>(this)) {
    // offered_ keeps the catalog's order and is not changed after this loop; the combo box is
    // filled from it row by row, so a row's index is also its index in offered_.
    for (const models::Model& model : setup_.catalog) {
        if (model.multilingual)
            offered_.push_back(model);
    }
    setWindowTitle(QStringLiteral("음성 인식 모델 받기"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setMinimumWidth(520);
    setStyleSheet(QString::fromUtf8(ui_settings::STYLE) + QString::fromUtf8(EXTRA_STYLE));
    _build_ui();
}

ModelDialog::~ModelDialog() {
    // A download still running stops at its next report; what it received stays for a resume.
    if (cancel_)
        *cancel_ = true;
}

void ModelDialog::_build_ui() {
    auto* main = new QVBoxLayout(this);
    main->setContentsMargins(16, 16, 16, 16);
    main->setSpacing(10);

    lbl_reason = new QLabel;
    lbl_reason->setObjectName(QStringLiteral("lbl_reason"));
    lbl_reason->setTextFormat(Qt::PlainText);
    lbl_reason->setWordWrap(true);
    QString reason = setup_.reason;
    if (!reason.isEmpty())
        reason += QStringLiteral("\n\n");
    lbl_reason->setText(reason +
                        QStringLiteral("한국어처럼 영어가 아닌 말은 Whisper 음성 인식 모델로 인식합니다. "
                                       "모델을 받으면 이 컴퓨터의 음성 인식 서버가 바로 사용합니다."));
    main->addWidget(lbl_reason);

    auto* form = new QFormLayout;
    cb_model = new QComboBox;
    cb_model->setObjectName(QStringLiteral("cb_model"));
    // May be null; then no row is marked and the combo box stays on its first entry.
    const models::Model* recommended = models::recommended(offered_, setup_.physical_memory);
    for (const models::Model& model : offered_) {
        const bool is_recommended = recommended && recommended->name == model.name;
        cb_model->addItem(row_text(model, is_recommended), QString::fromStdString(model.name));
        if (is_recommended)
            cb_model->setCurrentIndex(cb_model->count() - 1);
    }
    ed_source = new QLineEdit(setup_.source);
    ed_source->setObjectName(QStringLiteral("ed_source"));
    // More than a hint: _download uses this text as the address when the field is blank.
    ed_source->setPlaceholderText(QString::fromStdString(models::default_source()));
    form->addRow(QStringLiteral("모델"), cb_model);
    form->addRow(QStringLiteral("받을 주소"), ed_source);
    main->addLayout(form);

    bar = new QProgressBar;
    bar->setObjectName(QStringLiteral("bar"));
    // The bar counts thousandths of the file, so byte counts too large for its int range never
    // reach it.
    bar->setRange(0, 1000);
    bar->setValue(0);
    bar->setTextVisible(false);
    lbl_progress = new QLabel;
    lbl_progress->setObjectName(QStringLiteral("lbl_progress"));
    lbl_status = new QLabel;
    lbl_status->setObjectName(QStringLiteral("lbl_status"));
    lbl_status->setTextFormat(Qt::PlainText);
    lbl_status->setWordWrap(true);
    main->addWidget(bar);
    main->addWidget(lbl_progress);
    main->addWidget(lbl_status);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    btn_download = make_button(QStringLiteral("받기"), "btn_download");
    btn_stop = make_button(QStringLiteral("중지"), "btn_stop");
    btn_close = make_button(QStringLiteral("닫기"), "btn_close");
    buttons->addWidget(btn_download);
    buttons->addWidget(btn_stop);
    buttons->addWidget(btn_close);
    main->addLayout(buttons);

    connect(btn_download, &QPushButton::clicked, this, &ModelDialog::_download);
    connect(btn_stop, &QPushButton::clicked, this, &ModelDialog::_stop);
    // reject() is virtual, so this button, Escape and the window's close button all take the same
    // path through the override.
    connect(btn_close, &QPushButton::clicked, this, &ModelDialog::reject);
    _set_running(false);
    if (offered_.empty()) {
        btn_download->setEnabled(false);
        lbl_status->setText(QStringLiteral("받을 수 있는 다국어 모델이 없습니다."));
    }
}

QString ModelDialog::source() const {
    return ed_source->text().trimmed();
}

// Null when the combo box is empty (index -1). The pointer refers into offered_, so the dialog
// keeps ownership.
const models::Model* ModelDialog::_chosen() const {
    const int index = cb_model->currentIndex();
    return index >= 0 && index < int(offered_.size()) ? &offered_[std::size_t(index)] : nullptr;
}

// Runs on the GUI thread up to workers_->start. A second call during a download does nothing.
void ModelDialog::_download() {
    const models::Model* model = _chosen();
    if (running_ || !model)
        return;
    const QString source = this->source().isEmpty() ? ed_source->placeholderText() : this->source();
    const std::string url = models::url(source.toStdString(), model->name);
    const std::string file_name = models::file_name(model->name);
    // mkpath also succeeds when the folder already exists. On failure no worker has started, so
    // _on_failed is called directly.
    if (!QDir().mkpath(setup_.models_dir)) {
        _on_failed(QStringLiteral("모델 폴더(%1)를 만들 수 없습니다.")
                       .arg(QDir::toNativeSeparators(setup_.models_dir)));
        return;
    }
    const QString path = QDir(setup_.models_dir).filePath(QString::fromStdString(file_name));
    const QString name = QString::fromStdString(model->name);
    const std::string sha1 = model->sha1;
    // A new flag for each download: one left at true by an earlier stop would cancel this one at
    // its first report.
    cancel_ = std::make_shared<std::atomic<bool>>(false);
    _set_running(true);
    // Removes the red that _on_failed may have left.
    lbl_status->setStyleSheet(QString());
    lbl_status->setText(QStringLiteral("%1 모델을 받는 중...").arg(name));
    lbl_progress->clear();
    bar->setValue(0);

    // The worker reads only its captured copies and the shared flag. It passes `this` on to the
    // queued calls without touching a widget itself, and its own share of the flag keeps that
    // alive after the dialog is gone.
    workers_->start([this, url, path, sha1, name, cancel = cancel_](const WorkerHost::HandOver& hand_over) {
        try {
            models::download(url, std::filesystem::u8path(path.toStdString()), sha1,
                             [&](const models::Progress& progress) {
                                 hand_over.queue([this, progress] { _on_progress(progress); });
                                 // False tells the download to stop, so a cancel takes effect at
                                 // the next report, not immediately.
                                 return !*cancel;
                             });
            hand_over.queue([this, path, name] { _on_done(path, name); });
        } catch (const models::DownloadCancelled&) {
            // Handled apart from other exceptions, so that a requested stop is not shown as an
            // error.
            hand_over.queue([this] { _on_stopped(); });
        } catch (const std::exception& e) {
            hand_over.queue([this, message = user_message(e)] { _on_failed(message); });
        }
    });
}

// Only requests the stop: running_ stays true until the worker's outcome arrives. That may still
// be _on_done if the file was finished first.
void ModelDialog::_stop() {
    if (!running_ || !cancel_)
        return;
    *cancel_ = true;
    btn_stop->setEnabled(false);
    lbl_status->setText(QStringLiteral("중지하는 중..."));
}

void ModelDialog::reject() {
    if (!running_) {
        // The base version is called by name, since plain reject() would come back here.
        QDialog::reject();
        return;
    }
    // Closing before the download has let go of its part would let a new one write the same file.
    close_when_stopped_ = true;
    _stop();
}

void ModelDialog::_on_progress(const models::Progress& progress) {
    if (!running_)
        return;
    // 233 MB of 466 MB gives 500. The cap holds the bar at its end if more arrives than announced;
    // with an unknown total it stays where it is.
    if (progress.total > 0)
        bar->setValue(int(std::min<std::uint64_t>(1000, progress.received * 1000 / progress.total)));
    lbl_progress->setText(model_dialog::progress_text(progress));
}

void ModelDialog::_on_done(const QString& path, const QString& name) {
    _set_running(false);
    // Set explicitly, as the bar has not moved if the total was never known.
    bar->setValue(1000);
    // Stored before accept(), so that whoever reacts to the acceptance can already read it.
    installed_path_ = path;
    lbl_status->setText(QStringLiteral("✅ %1 모델을 받았습니다.").arg(name));
    accept();
}

void ModelDialog::_on_stopped() {
    _set_running(false);
    if (close_when_stopped_) {
        QDialog::reject();
        return;
    }
    lbl_status->setText(QStringLiteral("중지했습니다. [받기]를 다시 누르면 받던 곳부터 이어서 받습니다."));
}

void ModelDialog::_on_failed(const QString& message) {
    _set_running(false);
    lbl_status->setStyleSheet(QStringLiteral("color: #fca5a5;"));
    lbl_status->setText(QStringLiteral("❌ ") + message);
    // A failure can arrive after the user asked to close; the dialog must then close just as after
    // a stop.
    if (close_when_stopped_)
        QDialog::reject();
}

// The one place that changes running_, so the widgets cannot disagree with it. Model and address
// are locked during a download, while the close button stays usable because reject() copes with a
// running one.
void ModelDialog::_set_running(bool running) {
    running_ = running;
    cb_model->setEnabled(!running);
    ed_source->setEnabled(!running);
    btn_download->setEnabled(!running && !offered_.empty());
    btn_stop->setEnabled(running);
}
