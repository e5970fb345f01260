#pragma once

#include "server_process.h"

#include <QString>
#include <string>

// Makes a verified account (named "벤치") on a started service with the administration command, and logs
// it in over HTTP at `url` (the service's own when empty, or a proxy in front of it). Returns the login
// token, or "" with the reason in `why`.
std::string add_account(ServerProcess& server, const QString& email, const QString& password,
                        const QString& plan, QString* why, const QString& url = {});
