#pragma once

#include "model_catalog.h"

#include <QDialog>
#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class WorkerHost;

namespace models {
struct Progress;
}

namespace model_dialog {

// "466 MB", "1.5 GB": sizes as the dialog shows them (binary units, as the models are published).
QString size_text(std::uint64_t bytes);

// "12 MB / 466 MB · 2.1 MB/s · 남은 시간 3분 20초": what a running download shows; the parts it cannot
// know yet (total, speed) are left out.
QString progress_text(const models::Progress& progress);

} // namespace model_dialog

// The modal dialog that fetches a whisper model for the speech service of this machine: the
// multilingual models of `catalog` with their size and memory need, the one recommended for this
// machine preselected. The download runs on a worker thread; stopping it keeps what arrived, so that the
// next try resumes. It accepts once the checked file is in `models_dir`.
class ModelDialog : public QDialog {
    Q_OBJECT

public:
    struct Setup {
        std::vector<models::Model> catalog;
        QString source;     // download address (a folder of ggml-*.bin files)
        QString models_dir; // where the service looks for models
        std::uint64_t physical_memory = 0;
        QString reason; // why the dialog opened, shown at its top; may be empty
    };

    explicit ModelDialog(Setup setup, QWidget* parent = nullptr);
    ~ModelDialog() override;

    // The download address as the user left it.
    QString source() const;
    // The installed model file, once the dialog accepted.
    QString installed_path() const { return installed_path_; }

    // A running download is stopped first; the dialog closes once it has.
    void reject() override;

private:
    void _build_ui();
    void _download();
    void _stop();
    void _on_progress(const models::Progress& progress);
    void _on_done(const QString& path, const QString& name);
    void _on_stopped();
    void _on_failed(const QString& message);
    void _set_running(bool running);
    const models::Model* _chosen() const;

    Setup setup_;
    std::vector<models::Model> offered_; // the multilingual models, in the order shown
    QString installed_path_;
    bool running_ = false;
    bool close_when_stopped_ = false;
    // Shared with the running download, which reads it at each progress report.
    std::shared_ptr<std::atomic<bool>> cancel_;

    QLabel* lbl_reason = nullptr;
    QComboBox* cb_model = nullptr;
    QLineEdit* ed_source = nullptr;
    QProgressBar* bar = nullptr;
    QLabel* lbl_progress = nullptr;
    QLabel* lbl_status = nullptr;
    QPushButton* btn_download = nullptr;
    QPushButton* btn_stop = nullptr;
    QPushButton* btn_close = nullptr;
    // Last member: outcomes of a download that outlives the dialog are dropped.
    std::unique_ptr<WorkerHost> workers_;
};
