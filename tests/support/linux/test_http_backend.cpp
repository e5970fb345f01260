/*
 * Runs a real HTTP or HTTPS server inside the test process. The constructor builds the server,
 * registers one handler for GET and one for POST, binds a port and starts the listening thread.
 * Each handler first records the request, then asks _reply_for() what to send and plays that
 * behaviour: a plain answer, silence or a slow trickle. Handlers run on the server's threads and
 * wait through _wait_unless_stopping(), so the destructor can end them before it joins the thread.
 */
#include "test_http_server.h"

#include <chrono>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <thread>

// cpp-httplib, as Debian builds it (with OpenSSL): one handler thread per connection.
class TestHttpServer::Backend {
public:
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
};

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Extension = std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)>;

// A certificate for 127.0.0.1 that no one has signed but itself: a client that verifies must refuse it.
std::pair<PKey, Cert> _self_signed_certificate() {
    PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free);
    Cert cert(X509_new(), &X509_free);
    if (!key || !cert)
        throw std::runtime_error("cannot make a test key");
    // The version field counts from zero, so 2 means X.509 v3, the version that allows the
    // extension added below.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from an hour ago until a day from now, so the dates give a client no reason to refuse
    // it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    // Issuer and subject are the same name, which together with signing by its own key makes it
    // self-signed.
    X509_set_issuer_name(cert.get(), name);
    // The address matches, so the only fault a client can find is the missing trust.
    Extension san(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1"),
                  &X509_EXTENSION_free);
    // The signature covers the extensions, so signing has to come last.
    if (!san || !X509_add_ext(cert.get(), san.get(), -1) || !X509_sign(cert.get(), key.get(), EVP_sha256()))
        throw std::runtime_error("cannot sign the test certificate");
    return {std::move(key), std::move(cert)};
}

// A trickled body ends after this many bytes (20 s), so a client that never gives up ends a test
// with a wrong result instead of hanging it.
constexpr size_t TRICKLE_BYTES = 100;

// The length is passed along, so zero bytes inside the text survive.
QByteArray _bytes(const std::string& text) {
    return QByteArray(text.data(), int(text.size()));
}

} // namespace

TestHttpServer::TestHttpServer(Mode mode)
    : backend_(std::make_unique<Backend>()), tls_(mode == Mode::SelfSignedTls) {
    std::unique_ptr<httplib::Server>& server = backend_->server;
    if (tls_) {
        const auto [key, cert] = _self_signed_certificate();
        server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
    } else {
        server = std::make_unique<httplib::Server>();
    }
    if (!server->is_valid())
        throw std::runtime_error("test server is not valid");
    // An idle keep-alive connection holds its handler thread for about a second at most, which
    // keeps the shutdown in the destructor short.
    server->set_keep_alive_timeout(1);

    // Header names are lower-cased because HTTP treats them without regard to case; tests can then
    // look them up in one spelling.
    const auto record = [this](const httplib::Request& req, Recorded& rec) {
        rec.method = _bytes(req.method);
        rec.path = _bytes(req.path);
        for (const auto& [name, value] : req.headers)
            rec.headers.emplace(_bytes(name).toLower(), _bytes(value));
        _record(rec);
    };
    // Runs on a handler thread. When the server is stopping during the delay it returns at once
    // and leaves the response unset.
    const auto answer = [this](const Recorded& rec, httplib::Response& res) {
        const Reply reply = _reply_for(rec.method, rec.path);
        if (reply.delay_ms > 0 && !_wait_unless_stopping(reply.delay_ms))
            return;
        res.status = reply.status;
        for (const auto& [name, value] : reply.headers)
            res.set_header(name.toStdString(), value.toStdString());
        switch (reply.behaviour) {
        case Behaviour::Answer:
            res.set_content(reply.body.toStdString(), reply.content_type.toStdString());
            break;
        case Behaviour::NeverAnswer:
            // Holds the request open for up to a day (86,400,000 ms, which fits an int); in
            // practice the destructor ends the wait.
            _wait_unless_stopping(24 * 3600 * 1000);
            break;
        case Behaviour::Trickle:
            // The library calls this provider after the handler has returned, so it captures only
            // this and no local such as reply. Each call waits 200 ms and sends one space; offset
            // is the number of bytes sent so far. At 100 bytes done() ends the body properly,
            // while returning false on a stop breaks the transfer off.
            res.set_chunked_content_provider(reply.content_type.toStdString(),
                                             [this](size_t offset, httplib::DataSink& sink) {
                                                 if (!_wait_unless_stopping(200))
                                                     return false;
                                                 if (offset >= TRICKLE_BYTES) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 return sink.write(" ", 1);
                                             });
            break;
        }
    };

    server->Get(".*", [record, answer](const httplib::Request& req, httplib::Response& res) {
        Recorded rec;
        record(req, rec);
        answer(rec, res);
    });
    // With a ContentReader the handler has to pull the body in itself. That happens before
    // record(), so the recorded request already holds its body or parts.
    server->Post(".*", [record, answer](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& reader) {
        Recorded rec;
        if (req.is_multipart_form_data()) {
            // The first callback opens a new part; the second may run several times for one part,
            // so its data is appended to the last part opened.
            reader(
                [&rec](const httplib::MultipartFormData& part) {
                    rec.parts.push_back(
                        {_bytes(part.name), _bytes(part.filename), _bytes(part.content_type), {}});
                    return true;
                },
                [&rec](const char* data, size_t length) {
                    rec.parts.back().data.append(data, int(length));
                    return true;
                });
        } else {
            reader([&rec](const char* data, size_t length) {
                rec.body.append(data, int(length));
                return true;
            });
        }
        record(req, rec);
        answer(rec, res);
    });

    // Binding happens here and not on the thread, so the port the system picked is known when the
    // constructor returns.
    port_ = server->bind_to_any_port(mode == Mode::AllInterfaces ? "0.0.0.0" : "127.0.0.1");
    if (port_ <= 0)
        throw std::runtime_error("test server cannot bind");
    // The thread uses a plain pointer to the backend, which stays valid because the destructor
    // joins the thread before backend_ is released.
    backend_->thread = std::thread([backend = backend_.get()] { backend->server->listen_after_bind(); });
    // stop() only reaches a server that already runs its loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!server->is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The order matters: the flag is set under the mutex and the waiting handlers are woken first,
// then the server is stopped and its thread joined. Without the wake-up the join could wait for a
// handler that sits in a long delay.
TestHttpServer::~TestHttpServer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    backend_->server->stop();
    backend_->thread.join();
}

bool TestHttpServer::tls_supported() {
    return true;
}

// Fetches the path over TLS while accepting the untrusted certificate, which shows that the server
// itself works when a verifying client refuses it. Gives -1 when no response came, and needs a
// server started with SelfSignedTls.
int TestHttpServer::get_without_verification(const QByteArray& path) const {
    httplib::SSLClient insecure("127.0.0.1", port_);
    insecure.enable_server_certificate_verification(false);
    const auto result = insecure.Get(path.constData());
    return result ? result->status : -1;
}
