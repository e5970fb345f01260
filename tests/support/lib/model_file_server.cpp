/*
 * Runs a small HTTP responder on a thread with its own event loop. The constructor starts the
 * thread and blocks until the listening port is known; each accepted socket then gets a Connection
 * that lives on that thread, reads one request head, asks _answer_for() how to respond and writes
 * a single response. The test's thread and the server thread meet in the path tables and the
 * request list, which mutex_ guards, while the file's bytes are set before the thread starts and
 * only read afterwards. A path has to be registered before it is requested, or it gets a 404.
 */
#include "model_file_server.h"

#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <future>
#include <stdexcept>

namespace {

// 8 KiB every 50 ms is about 160 KiB/s: a 1 MiB body takes 128 ticks, some 6.4 s.
constexpr int SLOW_CHUNK = 8 * 1024;
constexpr int SLOW_EVERY_MS = 50;

QByteArray reason_of(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    case 416:
        return "Range Not Satisfiable";
    default:
        return "Status";
    }
}

// The first byte of a "bytes=N-" request, or -1.
qint64 range_start(const QByteArray& range) {
    // Only the open-ended form counts: "bytes=100-" is 10 characters long, so mid(6, 3) leaves
    // "100", while "bytes=0-99" gives -1 and is answered as if there were no range.
    if (!range.startsWith("bytes=") || !range.endsWith('-'))
        return -1;
    bool ok = false;
    const qint64 start = range.mid(6, range.size() - 7).toLongLong(&ok);
    return ok ? start : -1;
}

} // namespace

// Owns one socket and deletes itself when that disconnects. It is also a child of the thread's
// `connections` object, which destroys the ones still open when the loop ends.
class ModelFileServer::Connection : public QObject {
public:
    Connection(ModelFileServer& owner, QTcpSocket* socket) : owner_(owner), socket_(socket) {
        socket_->setParent(this);
        connect(socket_, &QTcpSocket::readyRead, this, [this] { _read(); });
        connect(socket_, &QTcpSocket::disconnected, this, [this] { deleteLater(); });
    }

private:
    void _read() {
        // The head can arrive in pieces, so bytes gather until the blank line; answered_ keeps
        // later input from starting a second response.
        buffer_ += socket_->readAll();
        const int head_end = buffer_.indexOf("\r\n\r\n");
        if (answered_ || head_end < 0)
            return;
        answered_ = true;
        Request request;
        const QList<QByteArray> lines = buffer_.left(head_end).split('\n');
        request.path = lines.value(0).trimmed().split(' ').value(1);
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines[i].indexOf(':');
            if (colon > 0 && lines[i].left(colon).trimmed().toLower() == "range")
                request.range = lines[i].mid(colon + 1).trimmed();
        }
        _answer(request, owner_._answer_for(request));
    }

    void _answer(const Request& request, const Answer& answer) {
        if (!answer.redirect_to.isEmpty()) {
            _head(302,
                  "Location: " + owner_.url().toUtf8() + answer.redirect_to + "\r\nContent-Length: 0\r\n");
            socket_->disconnectFromHost();
            return;
        }
        if (answer.variant == Variant::missing) {
            const QByteArray body = "not here\n";
            _head(404, "Content-Length: " + QByteArray::number(body.size()) + "\r\n");
            socket_->write(body);
            socket_->disconnectFromHost();
            return;
        }
        const QByteArray& content = answer.variant == Variant::damaged ? owner_.damaged_ : owner_.content_;
        const qint64 size = content.size();
        const qint64 start = answer.variant == Variant::no_range ? -1 : range_start(request.range);
        // Without a usable range start is -1 and never gets in here, even for an empty file. With
        // 1000 bytes, "bytes=1000-" gets 416 and "bytes=999-" one byte.
        if (start >= size) {
            _head(416, "Content-Range: bytes */" + QByteArray::number(size) + "\r\nContent-Length: 0\r\n");
            socket_->disconnectFromHost();
            return;
        }
        const QByteArray body = start > 0 ? content.mid(int(start)) : content;
        QByteArray fields =
            "Content-Type: application/octet-stream\r\nContent-Length: " + QByteArray::number(body.size()) +
            "\r\nAccept-Ranges: bytes\r\n";
        if (start >= 0)
            fields += "Content-Range: bytes " + QByteArray::number(start) + '-' +
                      QByteArray::number(size - 1) + '/' + QByteArray::number(size) + "\r\n";
        _head(start >= 0 ? 206 : 200, fields);
        // The head has already promised the full length, so the client can tell that half a body
        // is incomplete. A repeated request for a cut_once path skips this branch and gets
        // everything it asked for.
        if (answer.variant == Variant::stall || (answer.variant == Variant::cut_once && answer.first)) {
            socket_->write(body.left(body.size() / 2));
            socket_->flush();
            if (answer.variant == Variant::cut_once)
                socket_->disconnectFromHost();
            return;
        }
        if (answer.variant != Variant::slow) {
            socket_->write(body);
            socket_->disconnectFromHost();
            return;
        }
        auto* timer = new QTimer(this);
        // body is captured by value because the ticks run after this call has returned; mid()
        // shortens the last chunk by itself.
        connect(timer, &QTimer::timeout, this, [this, timer, body] {
            socket_->write(body.mid(sent_, SLOW_CHUNK));
            sent_ += SLOW_CHUNK;
            if (sent_ >= body.size()) {
                timer->stop();
                socket_->disconnectFromHost();
            }
        });
        timer->start(SLOW_EVERY_MS);
    }

    void _head(int status, const QByteArray& fields) {
        socket_->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reason_of(status) + "\r\n" + fields +
                       "Connection: close\r\n\r\n");
    }

    ModelFileServer& owner_;
    QTcpSocket* socket_;
    QByteArray buffer_;
    bool answered_ = false;
    int sent_ = 0;
};

ModelFileServer::ModelFileServer(QByteArray content) : content_(std::move(content)), damaged_(content_) {
    // XOR with a non-zero value changes the byte whatever it was, and the size stays the same, so
    // only a check of the content can notice.
    if (!damaged_.isEmpty())
        damaged_[damaged_.size() / 2] = char(damaged_[damaged_.size() / 2] ^ 0x5a);
    std::promise<int> bound;
    std::future<int> port = bound.get_future();
    thread_.reset(QThread::create([this, &bound] {
        QTcpServer server;
        QObject connections;
        if (!server.listen(QHostAddress::LocalHost, 0)) {
            bound.set_value(-1);
            return;
        }
        QObject::connect(&server, &QTcpServer::newConnection, [&] {
            while (QTcpSocket* socket = server.nextPendingConnection())
                (new Connection(*this, socket))->setParent(&connections);
        });
        QEventLoop loop;
        // loop_ is set before the promise is fulfilled, so the constructor, and later the
        // destructor, sees it once port.get() has returned.
        loop_ = &loop;
        bound.set_value(server.serverPort());
        loop.exec();
    }));
    thread_->start();
    port_ = port.get();
    if (port_ <= 0) {
        thread_->wait();
        throw std::runtime_error("model file server cannot bind");
    }
}

ModelFileServer::~ModelFileServer() {
    // The loop lives until the thread's function returns, which waits for this quit; the connections
    // (a stalled one too) close with it.
    QMetaObject::invokeMethod(loop_, "quit", Qt::QueuedConnection);
    thread_->wait();
}

void ModelFileServer::serve(const QByteArray& path, Variant variant) {
    std::lock_guard<std::mutex> lock(mutex_);
    variants_[path] = variant;
}

void ModelFileServer::redirect(const QByteArray& from, const QByteArray& to) {
    std::lock_guard<std::mutex> lock(mutex_);
    redirects_[from] = to;
}

QString ModelFileServer::url() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(port_);
}

std::vector<ModelFileServer::Request> ModelFileServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

ModelFileServer::Answer ModelFileServer::_answer_for(const Request& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    Answer answer;
    // insert() reports true only for a path's first request, which is what cut_once depends on. A
    // redirect counts for its own path, not for the target's.
    answer.first = asked_.insert(request.path).second;
    const auto redirect = redirects_.find(request.path);
    if (redirect != redirects_.end()) {
        answer.redirect_to = redirect->second;
        return answer;
    }
    const auto variant = variants_.find(request.path);
    if (variant != variants_.end())
        answer.variant = variant->second;
    return answer;
}
