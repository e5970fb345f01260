/*
 * Checks the e-mail address, password and name of an account and throws ApiError 400 with a Korean
 * message at the first broken rule. E-mails and names are trimmed before they are checked, and the
 * trimmed text is returned for the caller to use; passwords are checked exactly as given.
 * email_key() checks nothing and only gives the form in which addresses are compared.
 */
#include "account_rules.h"

#include "api_error.h"
#include "unicode_text.h"

#include <algorithm>
#include <cctype>

namespace account_rules {

const char* const EMAIL_TAKEN = "이미 가입된 이메일입니다.";

namespace {

namespace ut = unicode_text;

std::string trimmed(const std::string& text) {
    return ut::encode_utf8(ut::trimmed(ut::decode_utf8(text)));
}

// Works on bytes: those of a multi-byte UTF-8 character are 0x80 or above and pass.
bool has_control_or_space(const std::string& text) {
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f)
            return true;
    }
    return false;
}

bool valid_domain(const std::string& domain) {
    if (domain.empty() || domain.size() > 253 || domain.find('.') == std::string::npos)
        return false;
    std::size_t start = 0;
    // `<=` allows one more round after a trailing dot: "example.com." then yields an empty last
    // label and is refused, as is "a..b".
    while (start <= domain.size()) {
        const std::size_t dot = domain.find('.', start);
        const std::string label =
            domain.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (unsigned char c : label) {
            // Bytes from 0x80 up are let through, so domains in other scripts are accepted
            // unencoded.
            const bool ok = c >= 0x80 || std::isalnum(c) || c == '-';
            if (!ok)
                return false;
        }
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return true;
}

} // namespace

int char_count(const std::string& utf8) {
    int n = 0;
    for (unsigned char c : utf8) {
        // Continuation bytes have the form 10xxxxxx; counting the others counts code points. "가"
        // has three bytes and counts as one.
        if ((c & 0xC0) != 0x80)
            ++n;
    }
    return n;
}

std::string checked_email(const std::string& email) {
    const std::string e = trimmed(email);
    if (e.empty())
        throw ApiError(400, "이메일을 입력해주세요.");
    const auto at = e.find('@');
    const bool one_at = at != std::string::npos && e.find('@', at + 1) == std::string::npos;
    // The order matters: one_at guards the uses of `at`, and at == 0 is ruled out before e[at - 1]
    // is read. The limits of 254 and 64 are in bytes, the latter for the part before the @.
    if (!one_at || e.size() > 254 || has_control_or_space(e) || at == 0 || at > 64 ||
        !valid_domain(e.substr(at + 1)) || e.front() == '.' || e[at - 1] == '.')
        throw ApiError(400, "이메일 형식이 올바르지 않습니다.");
    return e;
}

void check_password(const std::string& password) {
    // Counted in code points, so eight Hangul syllables are enough although they take 24 bytes.
    const int n = char_count(password);
    if (n < MIN_PASSWORD_CHARS)
        throw ApiError(400, "비밀번호는 8자 이상이어야 합니다.");
    if (n > MAX_PASSWORD_CHARS)
        throw ApiError(400, "비밀번호는 256자 이하여야 합니다.");
    // Eight spaces or eight dots are no password anybody would choose on purpose.
    // Only letters and digits below U+10000 count, as they always have: a password of nothing else was
    // refused before and is refused still.
    const std::u32string text = ut::decode_utf8(password);
    if (std::none_of(text.begin(), text.end(),
                     [](char32_t c) { return c <= 0xFFFF && ut::is_letter_or_number(c); }))
        throw ApiError(400,
                       "비밀번호에는 글자나 숫자가 하나 이상 있어야 합니다 (공백이나 기호만으로는 만들 수 "
                       "없습니다).");
    // Refuses a control character anywhere, even when letters surround it.
    for (const char32_t c : text) {
        if (ut::category(c) == ut::Category::Cc)
            throw ApiError(400, "비밀번호에 쓸 수 없는 문자(제어 문자)가 있습니다.");
    }
}

std::string checked_name(const std::string& name) {
    const std::string n = trimmed(name);
    if (n.empty())
        throw ApiError(400, "이름을 입력해주세요.");
    // Measured after trimming, so surrounding blanks don't use up the limit.
    if (char_count(n) > MAX_NAME_CHARS)
        throw ApiError(400, "이름은 50자 이하여야 합니다.");
    // Control characters would break the admin listing and the log; direction overrides and other
    // invisible format characters make a name show as something else than it is.
    for (const char32_t c : ut::decode_utf8(n)) {
        const ut::Category cat = ut::category(c);
        const bool joiner = c == 0x200C || c == 0x200D; // needed by some scripts and by emoji
        // Unassigned, private-use and surrogate code points are refused too, as they have no
        // agreed appearance.
        if (cat == ut::Category::Cc || (cat == ut::Category::Cf && !joiner) || cat == ut::Category::Zl ||
            cat == ut::Category::Zp || cat == ut::Category::Cn || cat == ut::Category::Co ||
            cat == ut::Category::Cs || ut::is_noncharacter(c))
            throw ApiError(400, "이름에 쓸 수 없는 문자(제어 문자나 글자 방향을 바꾸는 문자 등)가 있습니다.");
    }
    return n;
}

std::string email_key(const std::string& email) {
    return ut::encode_utf8(ut::case_folded(ut::trimmed(ut::decode_utf8(email))));
}

} // namespace account_rules
