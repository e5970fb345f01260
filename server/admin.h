#pragma once

#include "private_dir.h"
#include "server_options.h"

#include <iosfwd>
#include <string>
#include <vector>

// The admin subcommands (list-users, verify, set-plan, reset-usage, add-user, set-password, revoke-tokens)
// on the accounts of a data directory; safe while the service runs. Passwords are read from `in`, never
// from the arguments. Prints to `out` and `err`, returns the exit status: 0 done, 1 failed (unknown
// user, bad value), 2 wrong usage.
int run_admin(const ServerOptions& options, const std::vector<std::string>& args, std::istream& in,
              std::ostream& out, std::ostream& err);

// Where the accounts database lives in a data directory.
std::string accounts_db_path(const std::string& data_dir);
// What open_account_store opens for these options: the PostgreSQL URI, else the SQLite file.
std::string account_database(const ServerOptions& options);
