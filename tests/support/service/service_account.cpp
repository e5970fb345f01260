/*
 * Sets up accounts over the administration command and HTTP, and probes ports and services for the
 * tests.
 */
#include "service_account.h"

#include "api_client.h"
#include "errors.h"
#include "stt_client.h"

#include <QTcpServer>

std::string add_account(ServerProcess& server, const QString& email, const QString& password,
                        const QString& plan, QString* why, const QString& url) {
    if (!server.add_user(email, QStringLiteral("벤치"), password, plan)) {
        *why = server.error();
        return {};
    }
    const ApiClient api(url.isEmpty() ? server.url() : url);
    const std::string token = api.login(email.toStdString(), password.toStdString());
    if (token.empty())
        *why = QStringLiteral("the service refused the new account's login");
    return token;
}

int free_loopback_port() {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

bool service_answers(const QString& url) {
    try {
        stt_client::check_status(url);
        return true;
    } catch (const UserError&) {
        return false;
    }
}
