#pragma once

#include "json_util.h"
#include "user_error.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// The program's side of the speech service's HTTP interface. Every function sends one request over a
// fresh connection, blocks its thread until the reply or the time-out, keeps nothing, and either returns
// a JSON object or throws UserError with the text to show the user. Safe to call from any thread.
namespace stt_client {

// The recording was not transcribed, for a reason that may be gone when it is sent again: no answer in
// time, no connection, an overloaded or failing service (429, 5xx), a refused login or plan (401, 403).
// Only refusals of the request itself (other 4xx) are plain UserErrors.
class NotTranscribed : public UserError {
public:
    using UserError::UserError;
};

// Posts the WAV recording with the three values as a multipart form; the bearer token only when
// non-empty. Returns the transcription result; throws NotTranscribed or UserError.
Json transcribe(const QByteArray& audio_bytes, const QString& server_url, const QString& engine,
                const QString& language, const QString& refiner, int timeout = 30,
                const QString& token = QString());

// The service answered that the token is not (or no longer) valid: the one failure after which a stored
// login is worth nothing. Every other failure (no connection, time-out, a 5xx) says nothing about it.
class LoginRejected : public UserError {
public:
    using UserError::UserError;
};

// The signed-in user's record (plan, quota, permissions). Throws LoginRejected on a 401.
Json fetch_user_info(const QString& server_url, const QString& token);

// Ends the session of `token` at the service. Throws UserError when the service did not confirm it (a
// token the service no longer knows counts as ended).
void logout(const QString& server_url, const QString& token);

// Returns the login reply (`token`, `user`).
Json login(const QString& server_url, const QString& email, const QString& password);

struct Registration {
    QString message; // the service's message to show ("가입 완료" when it sends none)
    // False only when the service says so (`verification_required`): the account may log in at once.
    bool verification_required = true;
};

// Creates an account.
Registration register_account(const QString& server_url, const QString& email, const QString& password,
                              const QString& name);

struct ServiceStatus {
    bool vosk_available = false;
    bool whisper_available = false; // false too when the reply does not say
    QString whisper_model;          // "" when the service names none
    QStringList refiners;
    QStringList languages; // codes the service recognises; empty when the reply has no list
};

// The connection test of the settings dialog, addressed by the text of its address field. The status
// code is not examined: the body alone decides.
ServiceStatus check_status(const QString& address_field_text);

// Whether the service recognises a recording asked with `engine` and `language` with its whisper engine:
// "whisper" always, "auto" for every language but English, which it hears without whisper.
bool needs_whisper(const QString& engine, const QString& language);

// API address: the stored address with every trailing "/" removed, then `path` ("/api/...").
QString api_url(const QString& server_url, const QString& path);

// The pricing page: the stored address exactly as it is, then "/pricing.html".
QString pricing_url(const QString& server_url);

// Time-outs of the exchanges, in seconds.
constexpr int ACCOUNT_TIMEOUT_SEC = 10;
constexpr int STATUS_TIMEOUT_SEC = 5;

// Texts fixed by the protocol.
extern const char* const TRANSCRIBE_LOGIN_REQUIRED;
extern const char* const TRANSCRIBE_PLAN_FORBIDDEN;
extern const char* const TRANSCRIBE_QUOTA_EXCEEDED;
extern const char* const AUTH_FAILED;
extern const char* const LOGIN_BAD_CREDENTIALS;
extern const char* const LOGIN_EMAIL_UNVERIFIED;
extern const char* const LOGIN_TOO_MANY_ATTEMPTS;
extern const char* const REGISTER_FAILED;
extern const char* const REGISTER_DONE;
// "%1" is the missing or malformed field of a status reply, e.g. "engines.vosk.available".
extern const char* const STATUS_FIELD_MISSING;
extern const char* const STATUS_REFINERS_INVALID;

} // namespace stt_client
