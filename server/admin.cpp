#include "admin.h"

#include "account_rules.h"
#include "account_store.h"
#include "api_error.h"
#include "credentials.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <istream>
#include <ostream>

namespace {

Account require_user(AccountStore& store, const std::string& email) {
    auto account = store.find_by_email(email);
    if (!account)
        throw UserError("사용자를 찾을 수 없습니다: " + email);
    return *account;
}

std::string plan_code_of(const ServerOptions& options, std::string code) {
    std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::toupper(c); });
    if (!options.plans.has(code))
        throw UserError("알 수 없는 요금제입니다: " + code + " (FREE, LITE, STANDARD, PRO 중 하나)");
    return code;
}

bool arity(const std::vector<std::string>& args, std::size_t min, std::size_t max) {
    return args.size() >= min && args.size() <= max;
}

} // namespace

std::string accounts_db_path(const std::string& data_dir) {
    return data_dir + "/accounts.sqlite3";
}

int run_admin(const ServerOptions& options, const std::vector<std::string>& args, std::istream& in,
              std::ostream& out, std::ostream& err) {
    const std::string& cmd = args.front();
    const bool ok_usage =
        (cmd == "list-users" && arity(args, 1, 1)) || (cmd == "verify" && arity(args, 2, 2)) ||
        (cmd == "set-plan" && arity(args, 3, 3)) || (cmd == "reset-usage" && arity(args, 2, 2)) ||
        (cmd == "add-user" && arity(args, 3, 4));
    if (!ok_usage) {
        err << "ondel-server admin: 명령이나 인자 수가 올바르지 않습니다: " << cmd << "\n";
        return 2;
    }
    try {
        credentials::init();
        const std::string db = accounts_db_path(options.data_dir);
        // Only add-user may start a new data directory; a typo in the others must not create one.
        if (cmd != "add-user" && !QFileInfo::exists(QString::fromStdString(db)))
            throw UserError("계정 데이터베이스가 없습니다: " + db);
        if (cmd == "add-user")
            QDir().mkpath(QString::fromStdString(options.data_dir));
        AccountStore store(db);
        const std::string month = utc_month(unix_now());

        if (cmd == "list-users") {
            out << "email\tname\tplan\tverified\tused_this_month\n";
            for (const Account& a : store.all_users()) {
                const Plan& plan = options.plans.find(a.plan_code);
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
        } else {
            // The password comes on standard input so that it never shows in a process list.
            std::string password;
            std::getline(in, password);
            if (!password.empty() && password.back() == '\r')
                password.pop_back();
            const std::string email = account_rules::checked_email(args[1]);
            const std::string name = account_rules::checked_name(args[2]);
            account_rules::check_password(password);
            const std::string code = plan_code_of(options, args.size() > 3 ? args[3] : FREE_PLAN);
            store.add_user(email, name, credentials::hash_password(password), true, code);
            out << "사용자를 만들었습니다: " << email << " (" << code << ")\n";
        }
        return 0;
    } catch (const std::exception& e) {
        err << "ondel-server admin: " << e.what() << '\n';
        return 1;
    }
}
