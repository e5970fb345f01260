#include "local_service.h"

#include "atomic_file.h"
#include "errors.h"
#include "stt_client.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QUrl>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace local_service {

const char* const PROGRAM_NOT_FOUND =
    "음성 인식 서버 프로그램(%1)을 찾을 수 없습니다. 프로그램을 다시 설치하거나 "
    "설정에서 서버 주소를 확인해주세요.";
const char* const PROGRAM_NOT_RUN =
    "음성 인식 서버 프로그램(%1)을 실행하지 못했습니다. 프로그램을 다시 설치해주세요.";
const char* const NO_DATA_DIR = "음성 인식 서버의 데이터 폴더(%1)를 만들 수 없습니다.";
const char* const NOT_STARTED = "음성 인식 서버를 시작하지 못했습니다.\n%1";
const char* const NOT_READY = "음성 인식 서버가 %1초 안에 준비되지 않아 중지했습니다.\n%2";
const char* const PORT_HELD = "다른 프로그램이 포트 %1번을 쓰고 있어 음성 인식 서버를 시작할 수 없습니다. "
                              "그 프로그램을 종료하거나 설정에서 서버 주소의 포트를 바꿔주세요.";
const char* const ENDED =
    "음성 인식 서버가 예기치 않게 종료되었습니다. 다음에 사용할 때 다시 시작합니다.\n%1";
const char* const EXIT_CODE = "(종료 코드 %1)";

std::optional<Address> local_address(const QString& server_url) {
    QString text = server_url.trimmed();
    // An address without a scheme is http://, as the program's requests read it.
    if (!text.contains(QLatin1String("://")))
        text.prepend(QLatin1String("http://"));
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) != 0)
        return std::nullopt;
    // The service serves at its root; an address with a path points at something in front of it.
    QString path = url.path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    if (!path.isEmpty() || url.hasQuery() || !url.userInfo().isEmpty())
        return std::nullopt;
    const QString host = url.host().toLower(); // IPv6 comes without its brackets
    if (host != QLatin1String("127.0.0.1") && host != QLatin1String("::1") &&
        host != QLatin1String("localhost"))
        return std::nullopt;
    return Address{host, url.port(80)};
}

QString program_name() {
#ifdef Q_OS_WIN
    return QStringLiteral("ondel-server.exe");
#else
    return QStringLiteral("ondel-server");
#endif
}

QString find_program(const QString& program_dir) {
    const QFileInfo beside(QDir(program_dir).filePath(program_name()));
    if (beside.isFile() && beside.isExecutable())
        return beside.absoluteFilePath();
#ifdef Q_OS_WIN
    // Only the copy installed with the program: another one on PATH may be any version.
    return QString();
#else
    return QStandardPaths::findExecutable(program_name());
#endif
}

QString newest_whisper_model(const QString& models_dir) {
    const QFileInfoList models =
        QDir(models_dir).entryInfoList({QStringLiteral("ggml-*.bin")}, QDir::Files, QDir::Time);
    return models.isEmpty() ? QString() : models.first().absoluteFilePath();
}

bool lacks_whisper(const QString& server_url) {
    try {
        return !stt_client::check_status(server_url).whisper_available;
    } catch (const std::exception&) {
        return false; // a service that does not answer says nothing about its models
    }
}

QStringList arguments(const Address& address, const QString& data_dir, const QString& whisper_model) {
    QStringList args{QStringLiteral("--host"),      address.host,
                     QStringLiteral("--port"),      QString::number(address.port),
                     QStringLiteral("--data-dir"),  QDir::toNativeSeparators(data_dir),
                     QStringLiteral("--no-verify"), QStringLiteral("--until-stdin-closes"),
                     QStringLiteral("--config"),    QDir::toNativeSeparators(config_path(data_dir))};
    if (!whisper_model.isEmpty())
        args << QStringLiteral("--whisper-model") << QDir::toNativeSeparators(whisper_model);
    return args;
}

QString config_path(const QString& data_dir) {
    return QDir(data_dir).filePath(QStringLiteral("local-service.json"));
}

QByteArray config_content() {
    return QByteArrayLiteral("{\"plans\": {\"FREE\": {\"allow_whisper\": true}}}\n");
}

} // namespace local_service

namespace {

using namespace local_service;

const int CONNECT_TIMEOUT_MS = 3000;
// Quitting waits this long for the service to end by itself, and as long again after killing it.
const int STOP_WAIT_MS = 3000;
// A larger log is set aside as server.log.old when the service starts.
const qint64 MAX_LOG_BYTES = 1024 * 1024;
// What of the service's output is kept while waiting for its "listening on" line.
const int MAX_OUTPUT_BYTES = 64 * 1024;
// The reason shown to the user: the last lines the service wrote to its log.
const int REASON_LINES = 3;
const qint64 REASON_BYTES = 4096;

QString text_of(const char* text) {
    return QString::fromUtf8(text);
}

// The service's folder holds its accounts: for the user alone, as the service makes it itself.
bool make_private_dir(const QString& dir) {
    if (QFileInfo(dir).isDir())
        return true;
    if (!QDir().mkpath(QFileInfo(dir).absolutePath()))
        return false;
#ifdef Q_OS_WIN
    // Under %LOCALAPPDATA%, whose access is the user's alone and passes on to what is made in it.
    return QDir().mkdir(dir);
#else
    return ::mkdir(QFile::encodeName(dir).constData(), 0700) == 0 || QFileInfo(dir).isDir();
#endif
}

} // namespace

LocalService::LocalService(Setup setup, QObject* parent)
    : QObject(parent), setup_(std::move(setup)), workers_(std::make_unique<WorkerHost>(this)) {
    ready_timer_.setSingleShot(true);
    connect(&ready_timer_, &QTimer::timeout, this, [this] { _on_ready_timeout(); });
}

LocalService::~LocalService() {
    workers_.reset();
    stop();
}

void LocalService::ensure(const QString& server_url) {
    if (is_settling())
        return; // `settled` follows the check under way
    if (server_url != url_) {
        // The address changed in the settings: the service started for the old one is not for it.
        stop();
        url_ = server_url;
        state_ = State::Unchecked;
    }
    if (state_ != State::Unchecked && state_ != State::Ended) {
        emit settled();
        return;
    }
    const std::optional<Address> address = local_address(url_);
    if (!address) {
        _settle(State::Done);
        return;
    }
    _probe(*address);
}

bool LocalService::is_settling() const {
    return state_ == State::Probing || state_ == State::Starting;
}

bool LocalService::is_running() const {
    return state_ == State::Running;
}

qint64 LocalService::pid() const {
    return process_ && process_->state() != QProcess::NotRunning ? process_->processId() : -1;
}

QString LocalService::models_dir() const {
    return QDir(setup_.data_dir).filePath(QStringLiteral("models"));
}

// Whether anything listens there: a refused connection means the port is free for the service.
void LocalService::_probe(const Address& address) {
    state_ = State::Probing;
    port_ = address.port;
    auto* socket = new QTcpSocket(this);
    socket->setProxy(QNetworkProxy::NoProxy);
    auto* timer = new QTimer(socket);
    timer->setSingleShot(true);
    const auto done = [this, socket, timer, address](bool listening) {
        timer->stop();
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
        if (state_ != State::Probing)
            return; // stopped meanwhile
        if (listening)
            _check_status();
        else
            _start(address);
    };
    connect(socket, &QTcpSocket::connected, this, [done] { done(true); });
    connect(socket, &QAbstractSocket::errorOccurred, this, [done] { done(false); });
    connect(timer, &QTimer::timeout, this, [done] { done(false); });
    timer->start(CONNECT_TIMEOUT_MS);
    socket->connectToHost(address.host, quint16(address.port));
}

// Something listens: the service answers its status as the program reads it, or it is another program.
void LocalService::_check_status() {
    const QString url = url_;
    workers_->start([this, url](const WorkerHost::HandOver& hand_over) {
        bool served = true;
        try {
            stt_client::check_status(url);
        } catch (const std::exception&) {
            served = false;
        }
        hand_over.queue([this, served] {
            if (state_ != State::Probing)
                return; // stopped meanwhile
            if (served)
                _settle(State::Done);
            else
                _fail(text_of(PORT_HELD).arg(port_));
        });
    });
}

void LocalService::_start(const Address& address) {
    if (setup_.program.isEmpty()) {
        _fail(text_of(PROGRAM_NOT_FOUND).arg(program_name()));
        return;
    }
    if (!make_private_dir(setup_.data_dir)) {
        _fail(text_of(NO_DATA_DIR).arg(QDir::toNativeSeparators(setup_.data_dir)));
        return;
    }
    try {
        write_file_atomically(config_path(setup_.data_dir), config_content());
    } catch (const UserError& e) {
        _fail(text_of(NOT_STARTED).arg(user_message(e)));
        return;
    }
    const QString log = _log_path();
    if (QFileInfo(log).size() > MAX_LOG_BYTES) {
        const QString old = log + QStringLiteral(".old");
        QFile::remove(old);
        QFile::rename(log, old);
    }
    log_start_ = QFileInfo::exists(log) ? QFileInfo(log).size() : 0;
    output_.clear();

    state_ = State::Starting;
    process_ = std::make_unique<QProcess>();
    process_->setProgram(setup_.program);
    process_->setArguments(arguments(address, setup_.data_dir, newest_whisper_model(models_dir())));
    process_->setWorkingDirectory(setup_.data_dir);
    process_->setStandardErrorFile(log, QIODevice::Append);
#ifdef Q_OS_WIN
    // A console program: without this, a console window would open beside the tray.
    process_->setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* args) { args->flags |= CREATE_NO_WINDOW; });
#endif
    connect(process_.get(), &QProcess::readyReadStandardOutput, this, [this] { _on_output(); });
    connect(process_.get(), QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            [this](int exit_code) { _on_finished(exit_code); });
    connect(process_.get(), &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            _on_start_error();
    });
    ready_timer_.start(setup_.ready_timeout_ms);
    // Its standard input stays open: closing it is what ends the service.
    process_->start(QIODevice::ReadWrite);
}

void LocalService::_on_output() {
    // Read on after the service is ready, so that nothing it writes can fill the pipe.
    output_ += process_->readAllStandardOutput();
    if (state_ != State::Starting) {
        output_.clear();
        return;
    }
    if (output_.startsWith("listening on http") || output_.contains("\nlistening on http")) {
        output_.clear();
        ready_timer_.stop();
        _settle(State::Running);
        return;
    }
    if (output_.size() > MAX_OUTPUT_BYTES)
        output_ = output_.right(MAX_OUTPUT_BYTES / 2);
}

void LocalService::_on_finished(int exit_code) {
    ready_timer_.stop();
    if (state_ == State::Starting) {
        _fail(text_of(NOT_STARTED).arg(_reason(exit_code)));
    } else if (state_ == State::Running) {
        state_ = State::Ended;
        emit failed(text_of(ENDED).arg(_reason(exit_code)));
    }
}

void LocalService::_on_start_error() {
    ready_timer_.stop();
    if (state_ == State::Starting)
        _fail(text_of(PROGRAM_NOT_RUN).arg(QDir::toNativeSeparators(setup_.program)));
}

void LocalService::_on_ready_timeout() {
    if (state_ != State::Starting)
        return;
    // Stuck in its start: not worth waiting for on the event loop.
    state_ = State::Done;
    _end_process(0);
    _fail(text_of(NOT_READY).arg(setup_.ready_timeout_ms / 1000).arg(_reason(-1)).trimmed());
}

void LocalService::_fail(const QString& text) {
    state_ = State::Done;
    emit failed(text);
    _settle(State::Done);
}

void LocalService::_settle(State state) {
    state_ = state;
    emit settled();
}

QString LocalService::_reason(int exit_code) const {
    QFile file(_log_path());
    QStringList lines;
    if (file.open(QIODevice::ReadOnly)) {
        const qint64 from = qMax(log_start_, file.size() - REASON_BYTES);
        if (file.seek(from)) {
            for (const QByteArray& line : file.readAll().split('\n')) {
                const QString text = QString::fromUtf8(line).trimmed();
                if (!text.isEmpty())
                    lines << text;
            }
        }
    }
    if (lines.isEmpty())
        return exit_code < 0 ? QString() : text_of(EXIT_CODE).arg(exit_code);
    return lines.mid(qMax(0, int(lines.size()) - REASON_LINES)).join(QLatin1Char('\n'));
}

QString LocalService::_log_path() const {
    return QDir(setup_.data_dir).filePath(QStringLiteral("server.log"));
}

bool LocalService::stop() {
    ready_timer_.stop();
    if (is_settling() || state_ == State::Running)
        state_ = State::Unchecked;
    if (!process_)
        return true;
    const bool ran = process_->state() != QProcess::NotRunning;
    _end_process(STOP_WAIT_MS);
    const bool clean = !ran || (process_->exitStatus() == QProcess::NormalExit && process_->exitCode() == 0);
    process_.reset();
    return clean;
}

bool LocalService::restart() {
    if (state_ != State::Running)
        return false;
    stop();
    // The port is free again: the check finds nothing there and starts the service.
    ensure(url_);
    return true;
}

void LocalService::_end_process(int gentle_ms) {
    if (process_->state() == QProcess::NotRunning)
        return;
    // Its end is ours: no message about it.
    process_->disconnect(this);
    process_->closeWriteChannel();
    if (gentle_ms > 0 && process_->waitForFinished(gentle_ms))
        return;
    process_->kill();
    process_->waitForFinished(STOP_WAIT_MS);
}
