/*
 * Runs one admin command directly against the accounts store, from checking its arguments to
 * printing the result. The argument count is settled before any database is opened; after that the
 * store is opened once and a single branch does the work. Helpers and store calls report failure
 * by throwing, and one handler at the end turns that into a message on the error stream and exit
 * status 1. Each branch finishes its lookups and checks before it writes, so a refused command
 * leaves the accounts as they were.
 */
#include "admin.h"

#include "account_rules.h"
#include "account_store.h"
#include "api_error.h"
#include "console.h"
#include "credentials.h"
#include "os_files.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <ostream>

namespace {

// Lets each command that names a user stop before its write: the UserError ends in run_admin's
// handler, which returns 1. The account is a copy, so its fields do not follow later changes in
// the store.
Account require_user(AccountStore& store, const std::string& email) {
    auto account = store.find_by_email(email);
    if (!account)
        throw UserError("사용자를 찾을 수 없습니다: " + email);
    return *account;
}

// Plan codes are matched in upper case, so "pro" is accepted and returned as "PRO", the form that
// gets stored. The lambda takes an unsigned char because toupper is undefined for negative values,
// which bytes of non-ASCII text can be.
std::string plan_code_of(const ServerOptions& options, std::string code) {
    std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::toupper(c); });
    if (!options.plans.has(code))
        throw UserError("알 수 없는 요금제입니다: " + code + " (FREE, LITE, STANDARD, PRO 중 하나)");
    return code;
}

// Both bounds are inclusive and count the command word itself: add-user with 3 to 4 means an
// address, a name and an optional plan.
bool arity(const std::vector<std::string>& args, std::size_t min, std::size_t max) {
    return args.size() >= min && args.size() <= max;
}

// One line of standard input. When it is the terminal, it asks on `err` and does not echo what is typed.
std::string read_password(std::istream& in, std::ostream& err) {
    std::unique_ptr<console::HiddenInput> hidden;
    // Comparing stream addresses tells the real standard input from any other stream a caller
    // passes. Piped or substituted input gets no prompt, so scripts see nothing extra on `err`.
    if (&in == &std::cin && console::input_is_terminal()) {
        hidden = std::make_unique<console::HiddenInput>();
        err << "새 비밀번호: " << std::flush;
    }
    std::string password;
    std::getline(in, password);
    if (hidden) {
        // Hiding ends as soon as the line is read, before anything else is printed. The newline
        // stands in for the Enter key that was not echoed.
        hidden.reset();
        err << '\n';
    }
    // getline removes only the '\n'; a line piped with CRLF endings would otherwise leave '\r' as
    // part of the password.
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    return password;
}

} // namespace

std::string accounts_db_path(const std::string& data_dir) {
    return data_dir + "/accounts.sqlite3";
}

std::string account_database(const ServerOptions& options) {
    return options.database.empty() ? accounts_db_path(options.data_dir) : options.database;
}

int run_admin(const ServerOptions& options, const std::vector<std::string>& args, std::istream& in,
              std::ostream& out, std::ostream& err) {
    // Needs at least one argument, since front() on an empty vector is undefined.
    const std::string& cmd = args.front();
    const bool ok_usage =
        (cmd == "list-users" && arity(args, 1, 1)) || (cmd == "verify" && arity(args, 2, 2)) ||
        (cmd == "set-plan" && arity(args, 3, 3)) || (cmd == "reset-usage" && arity(args, 2, 2)) ||
        (cmd == "add-user" && arity(args, 3, 4)) || (cmd == "set-password" && arity(args, 2, 2)) ||
        (cmd == "revoke-tokens" && arity(args, 2, 2));
    if (!ok_usage) {
        err << "ondel-server admin: 명령이나 인자 수가 올바르지 않습니다: " << cmd << "\n";
        return 2;
    }
    try {
        credentials::init();
        const std::string db = account_database(options);
        // An empty database option selects the file in the data directory; the file and directory
        // checks below apply only then.
        const bool sqlite = options.database.empty();
        std::error_code ignored;
        // Only add-user may start a new data directory; a typo in the others must not create one.
        if (sqlite && cmd != "add-user" && !std::filesystem::exists(os_files::path_of(db), ignored))
            throw UserError("계정 데이터베이스가 없습니다: " + db);
        // The directory has to be there before the store is opened, as the SQLite file lives
        // inside it.
        if (sqlite && cmd == "add-user")
            make_private_dir(options.data_dir);
        const std::unique_ptr<AccountStore> opened = open_account_store(db);
        AccountStore& store = *opened;
        const std::string month = utc_month(unix_now());

        if (cmd == "list-users") {
            out << "email\tname\tplan\tverified\tused_this_month\n";
            for (const Account& a : store.all_users()) {
                const Plan& plan = options.plans.find(a.plan_code);
                // A plan without a monthly limit shows "-", so three uses read "3/-", or "3/10"
                // under a limit of 10.
                out << a.email << '\t' << a.name << '\t' << plan.code << '\t' << (a.verified ? "yes" : "no")
                    << '\t' << store.used_count(a.id, month) << '/'
                    << (plan.monthly_limit ? std::to_string(*plan.monthly_limit) : std::string("-")) << '\n';
            }
        } else if (cmd == "verify") {
            const Account a = require_user(store, args[1]);
            store.set_verified(a.id);
            out << "인증했습니다: " << a.email << '\n';
        } else if (cmd == "set-plan") {
            const Account a = require_user(store, args[1]);
            const std::string code = plan_code_of(options, args[2]);
            store.set_plan(a.id, code);
            out << "요금제를 바꿨습니다: " << a.email << " → " << code << " ("
                << options.plans.find(code).name << ")\n";
        } else if (cmd == "reset-usage") {
            const Account a = require_user(store, args[1]);
            store.reset_usage(a.id, month);
            out << "이번 달 사용 횟수를 0으로 되돌렸습니다: " << a.email << '\n';
        } else if (cmd == "set-password") {
            const Account a = require_user(store, args[1]);
            const std::string password = read_password(in, err);
            account_rules::check_password(password);
            // Sessions end in the same store call, so no separate revoke_sessions is needed here.
            store.set_password(a.id, credentials::hash_password(password));
            out << "비밀번호를 바꾸고 모든 로그인을 끝냈습니다: " << a.email << '\n';
        } else if (cmd == "revoke-tokens") {
            const Account a = require_user(store, args[1]);
            const int ended = store.revoke_sessions(a.id);
            out << "로그인 " << ended << "개를 끝냈습니다: " << a.email << '\n';
        } else {
            // The password comes on standard input so that it never shows in a process list.
            const std::string password = read_password(in, err);
            // Only add-user reaches this branch, because the usage check has already refused
            // unknown commands.
            const std::string email = account_rules::checked_email(args[1]);
            const std::string name = account_rules::checked_name(args[2]);
            account_rules::check_password(password);
            const std::string code = plan_code_of(options, args.size() > 3 ? args[3] : FREE_PLAN);
            // The account is created already verified, so it needs no mail. An empty result means
            // the address is taken; the test is for a missing id, not for an id of zero.
            if (!store.add_user(email, name, credentials::hash_password(password), true, code))
                throw UserError(account_rules::EMAIL_TAKEN);
            out << "사용자를 만들었습니다: " << email << " (" << code << ")\n";
        }
        return 0;
    } catch (const std::exception& e) {
        err << "ondel-server admin: " << e.what() << '\n';
        return 1;
    }
}
