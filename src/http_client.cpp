/*
 * Sends one HTTP request through libcurl and turns transport failures into UserError with a
 * message for the user. send() clamps the timeout, checks the address with _parse_url(), sets up
 * headers and body, and runs the transfer while _collect() gathers the reply; _throw_transport()
 * maps what went wrong. A reply with an error status is still returned as a Reply, so judging the
 * status is left to the caller. status_error() has the wording for that, and parse_object() reads
 * a body that must be a JSON object.
 */
#include "http_client.h"

#include "curl_global.h"

#include "errors.h"

#include <QHostAddress>
#include <algorithm>
#include <curl/curl.h>
#include <memory>

#ifndef _WIN32
#endif

namespace http_client {

const char* const PLAIN_HTTP_REFUSED =
    "보안을 위해 로그인 정보는 암호화되지 않은 http:// 주소로 보내지 않습니다. "
    "서버 주소를 https://로 시작하도록 바꿔주세요.";
const char* const CONNECT_FAILED = "서버에 연결할 수 없습니다. 서버 주소와 서버가 실행 중인지 확인해주세요.";
const char* const HOST_UNKNOWN = "서버 주소를 찾을 수 없습니다. 서버 주소와 인터넷 연결을 확인해주세요.";
const char* const TIMED_OUT = "서버 응답 시간(%1초)이 초과되었습니다. 잠시 후 다시 시도해주세요.";
const char* const TLS_VERIFY_FAILED = "서버의 보안 인증서를 확인할 수 없어 연결을 중단했습니다.";
const char* const TLS_FAILED = "서버와 보안 연결(TLS)을 맺지 못했습니다.";
const char* const CONNECTION_BROKEN = "서버와의 연결이 끊어졌습니다. 잠시 후 다시 시도해주세요.";
const char* const BAD_ADDRESS =
    "서버 주소가 올바르지 않습니다. http:// 또는 https://로 시작하는 주소를 입력해주세요.";
const char* const REPLY_TOO_LARGE = "서버 응답이 너무 큽니다.";
const char* const BODY_NOT_JSON = "서버 응답을 읽을 수 없습니다 (JSON 형식이 아닙니다).";
const char* const BODY_NOT_OBJECT = "서버 응답의 형식이 올바르지 않습니다 (JSON 객체가 아닙니다).";

namespace {

// Every reply the program reads is a small JSON object; anything near this size is a wrong server.
constexpr size_t MAX_REPLY_BYTES = 16 * 1024 * 1024;
constexpr int MAX_TIMEOUT_SEC = 24 * 60 * 60; // keeps the milliseconds within a 32-bit long
constexpr int FALLBACK_TIMEOUT_SEC = 30;

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
using CurlMime = std::unique_ptr<curl_mime, decltype(&curl_mime_free)>;
using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using CurlString = std::unique_ptr<char, decltype(&curl_free)>;

// Brings a request's timeout into 1 to 86400 seconds: 0 and -5 give 30, 100000 gives 86400.
int _effective_timeout(int timeout_sec) {
    if (timeout_sec <= 0)
        return FALLBACK_TIMEOUT_SEC; // zero would mean "wait for ever" to libcurl
    return std::min(timeout_sec, MAX_TIMEOUT_SEC);
}

QString _url_part(CURLU* url, CURLUPart part) {
    char* raw = nullptr;
    // A missing part comes back as an empty string, which is neither an accepted scheme nor a
    // loopback host.
    if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr)
        return QString();
    CurlString owned(raw, &curl_free);
    return QString::fromUtf8(owned.get());
}

// Parses the URL with libcurl's own parser and hands the parsed form to the transfer, so the host that
// the plain-http check sees is the host that is contacted. An address without a scheme is read as
// http://, as libcurl would.
CurlUrl _parse_url(const Request& request) {
    CurlUrl url(curl_url(), &curl_url_cleanup);
    if (!url)
        throw UserError(CONNECTION_BROKEN);
    const QByteArray text = request.url.toUtf8();
    // libcurl reads constData() up to the first zero byte, so a URL with one inside would be taken
    // only in part; it is refused instead.
    if (text.isEmpty() || text.contains('\0') ||
        curl_url_set(url.get(), CURLUPART_URL, text.constData(), CURLU_GUESS_SCHEME) != CURLUE_OK)
        throw UserError(BAD_ADDRESS);
    const QString scheme = _url_part(url.get(), CURLUPART_SCHEME).toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        throw UserError(BAD_ADDRESS);
    // With carries_secret set, http to localhost passes, http to another host is refused, and
    // https is not restricted. The check comes before the transfer is set up, so nothing has been
    // sent when it throws.
    if (request.carries_secret && scheme == QLatin1String("http") &&
        !is_loopback_host(_url_part(url.get(), CURLUPART_HOST)))
        throw UserError(PLAIN_HTTP_REFUSED);
    return url;
}

size_t _collect(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<QByteArray*>(user);
    const size_t bytes = size * count;
    // Checked before appending, so the body never passes 16777216 bytes, which also keeps the int
    // cast below in range. A count lower than the one offered is how a write callback reports
    // failure.
    if (size_t(body->size()) + bytes > MAX_REPLY_BYTES)
        return 0; // aborts the transfer with CURLE_WRITE_ERROR
    body->append(data, int(bytes));
    return bytes;
}

// timeout_sec must be the clamped value that the transfer used, since the message states it. Codes
// not listed fall to the general message for a broken connection.
[[noreturn]] void _throw_transport(CURLcode code, int timeout_sec) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        throw UserError(QString::fromUtf8(TIMED_OUT).arg(timeout_sec));
    case CURLE_COULDNT_CONNECT:
        throw UserError(CONNECT_FAILED);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        throw UserError(HOST_UNKNOWN);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        throw UserError(TLS_VERIFY_FAILED);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
        throw UserError(TLS_FAILED);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        throw UserError(BAD_ADDRESS);
    case CURLE_WRITE_ERROR:
        throw UserError(REPLY_TOO_LARGE);
    default:
        throw UserError(CONNECTION_BROKEN);
    }
}

// Wraps a curl_easy_setopt whose failure would mean a libcurl without a feature the program relies on.
template <typename T> void _set(CURL* curl, CURLoption option, T value) {
    // curl_easy_setopt is variadic, so the argument's type must be exactly what the option reads:
    // callers pass 1L, not 1, and curl_off_t for the large size.
    if (curl_easy_setopt(curl, option, value) != CURLE_OK)
        throw UserError(CONNECTION_BROKEN);
}

} // namespace

bool is_loopback_host(const QString& host) {
    QString name = host.trimmed().toLower();
    if (name.endsWith('.'))
        name.chop(1);
    if (name == QLatin1String("localhost"))
        return true;
    // An IPv6 host in a URL stands in brackets, which have to go before QHostAddress can read it.
    if (name.startsWith('[') && name.endsWith(']'))
        name = name.mid(1, name.size() - 2);
    QHostAddress address;
    // setAddress() reads literal addresses and looks nothing up, so any name but localhost ends
    // here as not loopback.
    if (!address.setAddress(name))
        return false;
    // The top byte decides, so the whole 127 block counts: 0x7F000001 >> 24 is 127.
    if (address.protocol() == QAbstractSocket::IPv4Protocol)
        return (address.toIPv4Address() >> 24) == 127;
    return address == QHostAddress(QHostAddress::LocalHostIPv6);
}

QString status_error(long status) {
    // send() does not follow redirects, so a 3xx status reaches the caller. A 4xx status gets the
    // last message.
    if (status >= 300 && status < 400)
        return QStringLiteral("서버가 요청을 다른 주소로 넘겼습니다 (HTTP %1). 서버 주소를 확인해주세요.")
            .arg(status);
    if (status >= 500)
        return QStringLiteral("서버 오류가 발생했습니다 (HTTP %1). 잠시 후 다시 시도해주세요.").arg(status);
    return QStringLiteral("서버가 요청을 거절했습니다 (HTTP %1).").arg(status);
}

Json parse_object(const QByteArray& body) {
    std::optional<Json> value = json_util::parse(body);
    if (!value)
        throw UserError(BODY_NOT_JSON);
    if (!value->is_object())
        throw UserError(BODY_NOT_OBJECT);
    return std::move(*value);
}

Reply send(const Request& request) {
    curl_global::init_once();
    const int timeout_sec = _effective_timeout(request.timeout_sec);
    // Everything the transfer points to is declared before the handle, so it outlives the handle.
    CurlUrl url = _parse_url(request);
    CurlList headers(nullptr, &curl_slist_free_all);
    CurlMime mime(nullptr, &curl_mime_free);
    std::string json_text;
    Reply reply;

    CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl)
        throw UserError(CONNECTION_BROKEN);
    CURL* h = curl.get();
    _set(h, CURLOPT_CURLU, url.get());
    _set(h, CURLOPT_PROTOCOLS_STR, "http,https");
    _set(h, CURLOPT_NOSIGNAL, 1L);
    // Following a redirect would carry the request to an address that _parse_url() has not
    // checked.
    _set(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Covers the whole transfer, from connecting to the last byte. The cap gives at most 86400000
    // ms, below the 2147483647 of a 32-bit long.
    _set(h, CURLOPT_TIMEOUT_MS, long(timeout_sec) * 1000L);
    _set(h, CURLOPT_SSL_VERIFYPEER, 1L);
    _set(h, CURLOPT_SSL_VERIFYHOST, 2L);

    const auto add_header = [&headers](const QByteArray& line) {
        curl_slist* head = curl_slist_append(headers.get(), line.constData());
        if (head == nullptr)
            throw UserError(CONNECTION_BROKEN);
        // curl_slist_append() returns the same head once the list has one, so reset() alone would
        // free the list it is about to hold. The release comes after the null check: on failure
        // the old list is still owned and gets freed.
        headers.release();
        headers.reset(head);
    };
    for (const auto& [name, value] : request.headers)
        add_header(name + ": " + value);

    if (request.method == Method::Post) {
        // libcurl would otherwise ask for "100 Continue" before a large upload and wait a round trip.
        add_header("Expect:");
        if (!request.form.empty()) {
            mime.reset(curl_mime_init(h));
            if (!mime)
                throw UserError(CONNECTION_BROKEN);
            for (const FormPart& part : request.form) {
                curl_mimepart* field = curl_mime_addpart(mime.get());
                // curl_mime_data() is given the size and copies the bytes, so part data may
                // contain zero bytes.
                if (field == nullptr || curl_mime_name(field, part.name.constData()) != CURLE_OK ||
                    curl_mime_data(field, part.data.constData(), size_t(part.data.size())) != CURLE_OK ||
                    (!part.file_name.isEmpty() &&
                     curl_mime_filename(field, part.file_name.constData()) != CURLE_OK) ||
                    (!part.content_type.isEmpty() &&
                     curl_mime_type(field, part.content_type.constData()) != CURLE_OK))
                    throw UserError(CONNECTION_BROKEN);
            }
            _set(h, CURLOPT_MIMEPOST, mime.get());
        } else {
            if (request.json_body) {
                // The replace handler puts U+FFFD in place of invalid UTF-8, where the default
                // would throw.
                json_text = request.json_body->dump(-1, ' ', false, Json::error_handler_t::replace);
                add_header("Content-Type: application/json");
            } else {
                // An empty body is no form: "Content-Type:" drops the one curl would claim.
                add_header("Content-Type:");
            }
            _set(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(json_text.size()));
            // libcurl keeps this pointer without copying, so json_text must not change or go away
            // before the transfer ends. With an empty body the size is 0 and the request is still
            // a POST.
            _set(h, CURLOPT_POSTFIELDS, json_text.c_str());
        }
    } else {
        _set(h, CURLOPT_HTTPGET, 1L);
    }
    if (headers)
        _set(h, CURLOPT_HTTPHEADER, headers.get());
    _set(h, CURLOPT_WRITEFUNCTION, &_collect);
    _set(h, CURLOPT_WRITEDATA, &reply.body);

    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK)
        _throw_transport(code, timeout_sec);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

} // namespace http_client
