#pragma once

#include <string>

// What registration accepts. Each check throws ApiError 400 with a Korean detail.
namespace account_rules {

const int MIN_PASSWORD_CHARS = 8;
const int MAX_PASSWORD_CHARS = 256;
const int MAX_NAME_CHARS = 50;

// Trims surrounding white space and returns the address; throws when it is no plausible address.
std::string checked_email(const std::string& email);
void check_password(const std::string& password);
// Trims surrounding white space and returns the name.
std::string checked_name(const std::string& name);

// The refusal (409) of an address that is taken already.
extern const char* const EMAIL_TAKEN;

// The form addresses are compared in: Unicode case folding, so "Kim@Example.com" is "kim@example.com".
std::string email_key(const std::string& email);

// Number of Unicode code points of a valid UTF-8 text.
int char_count(const std::string& utf8);

} // namespace account_rules
