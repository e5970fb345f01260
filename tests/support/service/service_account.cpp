#include "service_account.h"

#include "api_client.h"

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
