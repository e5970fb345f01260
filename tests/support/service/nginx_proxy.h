#pragma once

// nginx in the foreground for the server tests and benchmarks: its own configuration, pid file, logs and
// temporary files in a temporary directory, a free loopback port, an upstream over the given services.
// Like the packaged configuration it names the client in X-Forwarded-For and X-Real-IP, which the services
// read when started with --trusted-proxy 127.0.0.1. Stopped when the object goes away.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class NginxProxy {
public:
    ~NginxProxy();
    // Starts nginx over `upstreams` ("http://127.0.0.1:PORT" each) and waits until /api/status answers
    // through it; false with error() otherwise (also when nginx is not installed).
    bool start(const QStringList& upstreams);
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }
    QString error() const { return error_; }

private:
    QTemporaryDir dir_;
    QProcess process_;
    int port_ = 0;
    QString error_;
};
