/*
 * Wraps a database preparation step so that its failures reach the user as a UserError naming the
 * database.
 */
#include "sql_connection.h"

#include "user_error.h"

void preparing(const std::string& database, const std::function<void()>& prepare) {
    try {
        // DatabaseUnavailable is itself a UserError, so it must be caught first; otherwise its
        // general text would pass through without cause().
        prepare();
    } catch (const DatabaseUnavailable& e) {
        throw UserError("계정 데이터베이스를 준비할 수 없습니다: " + database + " (" + e.cause() + ")");
    } catch (const UserError&) {
        throw;
    } catch (const std::exception& e) {
        throw UserError("계정 데이터베이스를 준비할 수 없습니다: " + database + " (" + e.what() + ")");
    }
}
