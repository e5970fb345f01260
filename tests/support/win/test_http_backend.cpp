/*
 * Serves HTTP/1.1 to the tests from a thread that runs its own event loop. Creating the server
 * blocks until that thread has bound a port or failed; every accepted socket is then wrapped in a
 * connection object that gathers bytes until one request is whole, records it with the owner and
 * plays the reply the owner picks: at once, after a delay, in a trickle, or held until shutdown. A
 * connection serves one request. At the end the owner marks itself as stopping and wakes its
 * waiters before it joins the thread, because that thread still calls into the owner.
 */
#include "test_http_server.h"

#include <QEventLoop>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <future>
#include <stdexcept>

namespace {

// A trickled body ends after this many bytes (20 s), so a client that never gives up ends a test
// with a wrong result instead of hanging it.
constexpr int TRICKLE_BYTES = 100;

QByteArray reason_of(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// Group 1 is the whole value and group 2 the text between quotes, so `form-data; name="a";
// filename="b.wav"` yields a for name and b.wav for filename. The name has to follow the start or
// a semicolon, which keeps "name" from matching inside "filename". A quoted empty value is told
// apart by its leading quote and comes back empty, not as two quote marks.
QByteArray parameter(const QByteArray& header, const char* name) {
    const QRegularExpression pattern(QStringLiteral("(?:^|;)\\s*%1=(\"([^\"]*)\"|[^;\\s]*)").arg(name),
                                     QRegularExpression::CaseInsensitiveOption);
    const auto match = pattern.match(QString::fromUtf8(header));
    if (!match.hasMatch())
        return QByteArray();
    return (match.capturedLength(2) > 0 || match.captured(1).startsWith('"') ? match.captured(2)
                                                                             : match.captured(1))
        .toUtf8();
}

// The parts of a multipart/form-data body, in order; false when the body is not well formed.
bool parse_parts(const QByteArray& body, const QByteArray& boundary,
                 std::vector<TestHttpServer::Part>& parts) {
    const QByteArray delimiter = "--" + boundary;
    int at = body.indexOf(delimiter);
    if (at < 0)
        return false;
    at += delimiter.size();
    // Here `at` sits just behind a delimiter: two dashes close the body, a line break opens
    // another part, and anything else is malformed.
    while (!body.mid(at, 2).startsWith("--")) {
        if (body.mid(at, 2) != "\r\n")
            return false;
        const int head_end = body.indexOf("\r\n\r\n", at + 2);
        // The line break before a delimiter belongs to the delimiter, so it is part of the search
        // and stays out of the part's data.
        const int next = body.indexOf("\r\n" + delimiter, head_end);
        if (head_end < 0 || next < 0)
            return false;
        TestHttpServer::Part part;
        for (const QByteArray& line : body.mid(at + 2, head_end - at - 2).split('\n')) {
            const int colon = line.indexOf(':');
            if (colon < 0)
                continue;
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (name == "content-disposition") {
                part.name = parameter(value, "name");
                part.file_name = parameter(value, "filename");
            } else if (name == "content-type") {
                part.content_type = value;
            }
        }
        // Skips the 4 bytes of the blank line. With head_end at 50 and next at 64, the data is the
        // 10 bytes from 54 to 63.
        part.data = body.mid(head_end + 4, next - head_end - 4);
        parts.push_back(part);
        at = next + 2 + delimiter.size();
    }
    return true;
}

} // namespace

// Qt Network on a thread of its own: every connection is read, recorded and answered by that thread's
// event loop, so a reply that never comes or trickles holds no thread.
class TestHttpServer::Backend {
public:
    Backend(TestHttpServer& owner, Mode mode);
    ~Backend();

    int port() const { return port_; }

private:
    class Connection;

    // Runs on thread_. `bound` refers to a local of the constructor, so it may be used only until
    // its value is set.
    void _serve(Mode mode, std::promise<int>& bound);

    TestHttpServer& owner_;
    std::unique_ptr<QThread> thread_;
    QEventLoop* loop_ = nullptr; // set before the port is handed over
    int port_ = 0;
};

// Lives on the server thread, owns its socket and deletes itself once the socket has disconnected.
class TestHttpServer::Backend::Connection : public QObject {
public:
    Connection(TestHttpServer& owner, QTcpSocket* socket) : owner_(owner), socket_(socket) {
        // The socket comes as a child of the QTcpServer; taking it over ties its life to this
        // object.
        socket_->setParent(this);
        connect(socket_, &QTcpSocket::readyRead, this, [this] { _read(); });
        connect(socket_, &QTcpSocket::disconnected, this, [this] { deleteLater(); });
    }

    // A reply held back (NeverAnswer) goes out as it is, without a body, when the server goes away.
    void finish() {
        if (held_status_ == 0)
            return;
        _send_head(held_status_, {}, "Content-Length: 0\r\n");
        held_status_ = 0;
        // The event loop has already ended when this runs, so nothing else would push the bytes
        // out; the wait is bounded to one second.
        socket_->waitForBytesWritten(1000);
        socket_->disconnectFromHost();
    }

private:
    void _read() {
        // Bytes after the first whole request are drained and dropped, also while its reply is
        // delayed, held or trickling.
        if (answered_) {
            socket_->readAll();
            return;
        }
        // A request may arrive in several pieces. Parsing starts again from the front of the
        // buffer each time, until the head and the full body are there.
        buffer_ += socket_->readAll();
        const int head_end = buffer_.indexOf("\r\n\r\n");
        if (head_end < 0)
            return;
        Recorded rec;
        const QList<QByteArray> lines = buffer_.left(head_end).split('\n');
        const QList<QByteArray> request_line = lines.value(0).trimmed().split(' ');
        rec.method = request_line.value(0);
        // The query is cut off before decoding, so an encoded question mark stays in the path:
        // `/a%3Fb?x=1` becomes `/a?b`.
        rec.path = QByteArray::fromPercentEncoding(request_line.value(1).split('?').value(0));
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines[i].indexOf(':');
            if (colon > 0)
                rec.headers.emplace(lines[i].left(colon).trimmed().toLower(),
                                    lines[i].mid(colon + 1).trimmed());
        }
        // A value that is not a number reads as 0, and the request then counts as whole as soon as
        // its head is in.
        const int length = rec.header("Content-Length").toInt();
        if (buffer_.size() < head_end + 4 + length)
            return;
        const QByteArray body = buffer_.mid(head_end + 4, length);
        answered_ = true;
        const QByteArray type = rec.header("Content-Type");
        if (type.toLower().startsWith("multipart/form-data")) {
            // A malformed body drops the parts read so far, but the request is still recorded and
            // answered.
            if (!parse_parts(body, parameter(type, "boundary"), rec.parts))
                rec.parts.clear();
        } else {
            rec.body = body;
        }
        // Recording comes before answering, so a client that holds its reply can rely on the
        // request being on record.
        owner_._record(rec);
        _answer(owner_._reply_for(rec.method, rec.path));
    }

    void _answer(const Reply& reply) {
        if (reply.delay_ms > 0) {
            // The copy outlives the caller's reply, and its zero delay sends the second call on to
            // the switch. The timer is bound to this object, so it does not fire after the
            // connection is gone.
            Reply later = reply;
            later.delay_ms = 0;
            QTimer::singleShot(reply.delay_ms, this, [this, later] { _answer(later); });
            return;
        }
        switch (reply.behaviour) {
        case Behaviour::Answer:
            _send_head(reply.status, reply.headers,
                       "Content-Type: " + reply.content_type +
                           "\r\nContent-Length: " + QByteArray::number(reply.body.size()) + "\r\n");
            socket_->write(reply.body);
            // Qt closes the socket only after the pending bytes are written, so the body is not
            // cut short.
            socket_->disconnectFromHost();
            break;
        case Behaviour::NeverAnswer:
            // Nothing is sent now; a status other than 0 is what makes finish() send a reply
            // later.
            held_status_ = reply.status;
            break;
        case Behaviour::Trickle: {
            _send_head(reply.status, reply.headers,
                       "Content-Type: " + reply.content_type + "\r\nTransfer-Encoding: chunked\r\n");
            auto* timer = new QTimer(this);
            connect(timer, &QTimer::timeout, this, [this, timer] {
                // Ticks 1 to 100 each send one chunk holding a single space; tick 101 sends the
                // empty chunk that ends the body, about 20 s after the start.
                if (++trickled_ > TRICKLE_BYTES) {
                    timer->stop();
                    socket_->write("0\r\n\r\n");
                    socket_->disconnectFromHost();
                    return;
                }
                socket_->write("1\r\n \r\n");
            });
            timer->start(200);
            break;
        }
        }
    }

    // `fields` must be whole header lines, each with its line break, since the extra headers are
    // appended straight after it.
    void _send_head(int status, const std::vector<std::pair<QByteArray, QByteArray>>& extra,
                    const QByteArray& fields) {
        QByteArray head =
            "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason_of(status) + "\r\n" + fields;
        for (const auto& [name, value] : extra)
            head += name + ": " + value + "\r\n";
        head += "Connection: close\r\n\r\n";
        socket_->write(head);
    }

    TestHttpServer& owner_;
    QTcpSocket* socket_;
    QByteArray buffer_;
    bool answered_ = false;
    int held_status_ = 0;
    int trickled_ = 0;
};

TestHttpServer::Backend::Backend(TestHttpServer& owner, Mode mode) : owner_(owner) {
    std::promise<int> bound;
    std::future<int> port = bound.get_future();
    thread_.reset(QThread::create([this, mode, &bound] { _serve(mode, bound); }));
    thread_->start();
    // Blocks until _serve() reports a port or -1. The hand-over also makes loop_, set before it,
    // visible to this thread.
    port_ = port.get();
    if (port_ <= 0) {
        // The destructor does not run when a constructor throws, and a QThread must have finished
        // before it is destroyed.
        thread_->wait();
        throw std::runtime_error("test server cannot bind");
    }
}

TestHttpServer::Backend::~Backend() {
    // The loop object lives until the thread's function returns, which waits for this quit.
    QMetaObject::invokeMethod(loop_, "quit", Qt::QueuedConnection);
    // The thread's function uses this object's members, so they must not go away before it has
    // returned.
    thread_->wait();
}

void TestHttpServer::Backend::_serve(Mode mode, std::promise<int>& bound) {
    QTcpServer server;
    QObject connections;
    // Port 0 lets the system choose a free port, so servers running side by side do not collide.
    if (!server.listen(mode == Mode::AllInterfaces ? QHostAddress::AnyIPv4 : QHostAddress::LocalHost, 0)) {
        bound.set_value(-1);
        return;
    }
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        // One signal may stand for several waiting connections, so the queue is emptied each time.
        while (QTcpSocket* socket = server.nextPendingConnection())
            (new Connection(owner_, socket))->setParent(&connections);
    });
    QEventLoop loop;
    loop_ = &loop;
    bound.set_value(server.serverPort());
    // A quit posted before this point is not lost: it waits in this thread's event queue and is
    // delivered once the loop runs.
    loop.exec();
    server.close();
    // Connections that disconnect here only schedule their deletion, so the list of children does
    // not change during the walk.
    for (QObject* child : connections.children())
        static_cast<Connection*>(child)->finish();
}

TestHttpServer::TestHttpServer(Mode mode) : tls_(mode == Mode::SelfSignedTls) {
    if (tls_)
        throw std::runtime_error("the Windows tests cannot serve TLS (no OpenSSL in the SDK)");
    backend_ = std::make_unique<Backend>(*this, mode);
    port_ = backend_->port();
}

TestHttpServer::~TestHttpServer() {
    {
        // Setting the flag under the mutex keeps a waiter from missing it between its check and
        // its sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    backend_.reset();
}

bool TestHttpServer::tls_supported() {
    return false;
}

int TestHttpServer::get_without_verification(const QByteArray&) const {
    return -1;
}
