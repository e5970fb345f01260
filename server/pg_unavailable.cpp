// The PostgreSQL store in a build without the PostgreSQL client (Windows): the options refuse a
// postgresql:// database before anything would open one (server_options.cpp).
#include "pg_database.h"

#include "user_error.h"

class PgDatabase::Connection {};

PgDatabase::PgDatabase(const std::string& uri) : uri_(uri) {
    throw UserError("이 빌드는 PostgreSQL을 지원하지 않습니다.");
}

PgDatabase::~PgDatabase() = default;

std::string PgDatabase::name() const {
    return "PostgreSQL";
}

void PgDatabase::with_connection(Repeat, const std::function<void(SqlConnection&)>&) {}

bool postgresql_supported() {
    return false;
}

std::string masked_database_uri(const std::string&) {
    return "postgresql://****";
}
