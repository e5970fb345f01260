#pragma once

#include "server_process.h"

#include <QString>
#include <string>

// Makes a verified account (named "벤치") on a started service with the administration command, and logs
// it in over HTTP at `url` (the service's own when empty, or a proxy in front of it). Returns the login
// token, or "" with the reason in `why`.
std::string add_account(ServerProcess& server, const QString& email, const QString& password,
                        const QString& plan, QString* why, const QString& url = {});

// A loopback port that nothing listens on at the moment of the call; 0 when none could be found.
int free_loopback_port();

// Whether a speech service answers its status request at `url`.
bool service_answers(const QString& url);
