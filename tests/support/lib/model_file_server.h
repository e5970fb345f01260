#pragma once

#include <QByteArray>
#include <QString>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

class QEventLoop;
class QThread;

// A download server for model files in the test process, on a loopback port: it serves one file's bytes
// under the paths it is told, each the way a real server or a bad network would, and records the Range
// header of every request. Qt Network on a thread of its own, so the test's thread may block in a download.
class ModelFileServer {
public:
    enum class Variant {
        whole,    // 200, or 206 for a Range request (416 past the end)
        no_range, // always 200 with the whole file, Range or not
        damaged,  // as whole, with one byte changed in the middle
        cut_once, // the first request gets half of what it asked for, then the connection is closed
        slow,     // as whole, 8 KiB every 50 ms
        stall,    // half, then nothing more until the server goes away
        missing,  // 404
    };

    struct Request {
        QByteArray path;
        QByteArray range; // the Range header, or empty
    };

    explicit ModelFileServer(QByteArray content);
    ~ModelFileServer();
    ModelFileServer(const ModelFileServer&) = delete;
    ModelFileServer& operator=(const ModelFileServer&) = delete;

    void serve(const QByteArray& path, Variant variant);
    // `from` answers 302 with this server's `to` as its location.
    void redirect(const QByteArray& from, const QByteArray& to);

    QString url() const; // "http://127.0.0.1:PORT"
    std::vector<Request> requests() const;

private:
    class Connection;
    friend class Connection;

    struct Answer {
        Variant variant = Variant::missing;
        QByteArray redirect_to;
        bool first = true; // the path was not asked for before
    };
    Answer _answer_for(const Request& request);

    QByteArray content_;
    QByteArray damaged_;
    std::unique_ptr<QThread> thread_;
    QEventLoop* loop_ = nullptr;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::map<QByteArray, Variant> variants_;
    std::map<QByteArray, QByteArray> redirects_;
    std::set<QByteArray> asked_;
    std::vector<Request> requests_;
};
