/*
 * Puts a real nginx in front of a list of services. start() picks a port, writes a configuration
 * into the temporary directory, launches nginx as a child process and polls /api/status through
 * it, so success means that both the proxy and an upstream answer. url() names a usable address
 * only once start() has chosen the port.
 */
#include "nginx_proxy.h"

#include "api_client.h"

#include <QFile>
#include <QTcpServer>
#include <QtTest>
#include <unistd.h>

namespace {

int free_port() {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

QString host_port(const QString& url) {
    return QString(url).remove(QStringLiteral("http://"));
}

} // namespace

NginxProxy::~NginxProxy() {
    if (process_.state() != QProcess::NotRunning) {
        // SIGTERM lets the nginx master end its worker too; SIGKILL is the fallback after 10 s.
        // Waiting here matters because the temporary directory is removed after this body.
        process_.terminate();
        if (!process_.waitForFinished(10000)) {
            process_.kill();
            process_.waitForFinished();
        }
    }
}

bool NginxProxy::start(const QStringList& upstreams) {
    const QString nginx = QStringLiteral("/usr/sbin/nginx");
    if (!QFile::exists(nginx)) {
        error_ = QStringLiteral("nginx is not installed (scripts/setup installs it)");
        return false;
    }
    port_ = free_port();
    const QString d = dir_.path();
    QString servers;
    for (const QString& u : upstreams)
        servers += QStringLiteral("        server %1;\n").arg(host_port(u));
    // As root the workers would drop to `nobody`, who may not write the temporary directory.
    const QString user = ::geteuid() == 0 ? QStringLiteral("user root;\n") : QString();
    // arg(d, servers) fills each %1 and %2 in one pass; arg(port_) then fills %3, the lowest
    // marker left.
    const QString conf = user + QStringLiteral(R"(worker_processes 1;
pid %1/nginx.pid;
error_log %1/error.log warn;
events { worker_connections 256; }
http {
access_log %1/access.log;
client_body_temp_path %1/body;
proxy_temp_path %1/proxy;
fastcgi_temp_path %1/fastcgi;
uwsgi_temp_path %1/uwsgi;
scgi_temp_path %1/scgi;
upstream ondel_server {
%2    }
server {
    listen 127.0.0.1:%3;
    client_max_body_size 25m;
    proxy_read_timeout 300s;
    location / {
        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
        proxy_set_header X-Real-IP $remote_addr;
        proxy_pass http://ondel_server;
    }
}
}
)")
                                    .arg(d, servers)
                                    .arg(port_);
    QFile f(d + QStringLiteral("/nginx.conf"));
    if (!f.open(QIODevice::WriteOnly) || f.write(conf.toUtf8()) < 0) {
        error_ = QStringLiteral("cannot write the nginx configuration");
        return false;
    }
    f.close();
    process_.setProcessChannelMode(QProcess::MergedChannels);
    // Without "daemon off" nginx would detach and the started process would exit, which the loop
    // below takes for a failure.
    process_.start(nginx, {QStringLiteral("-p"), d, QStringLiteral("-c"), d + QStringLiteral("/nginx.conf"),
                           QStringLiteral("-g"), QStringLiteral("daemon off;")});
    if (!process_.waitForStarted(10000)) {
        error_ = QStringLiteral("nginx did not start: ") + process_.errorString();
        return false;
    }
    const ApiClient api(url());
    // Up to 100 tries with 100 ms between them. qWait() runs the event loop meanwhile, which lets
    // process_ notice that nginx has ended.
    for (int i = 0; i < 100; ++i) {
        if (api.get("/api/status").status == 200)
            return true;
        if (process_.state() == QProcess::NotRunning)
            break;
        QTest::qWait(100);
    }
    QFile log(d + QStringLiteral("/error.log"));
    log.open(QIODevice::ReadOnly);
    error_ = QStringLiteral("nginx does not answer: ") + QString::fromUtf8(process_.readAll()) +
             QString::fromUtf8(log.readAll());
    return false;
}
