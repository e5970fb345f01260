/*
 * Builds complete HTML pages as strings, with the style sheet embedded so that no second request
 * is needed. The pricing page takes its cards from the plan table and leaves out engines that are
 * not installed; the message page shows a title and one text. Values that come from the plans or
 * the caller pass through html_escape(), while fixed texts are inserted as they are.
 */
#include "pricing_page.h"

namespace {

// Shared by both pages. The selectors have to match the class names written below, including "no",
// which feature() sets to grey out a line.
const char* const STYLE = R"css(
body { background:#1e293b; color:#e2e8f0; font-family:"Noto Sans CJK KR","Malgun Gothic",sans-serif; margin:0; padding:32px; }
h1 { color:#38bdf8; margin:0 0 6px 0; }
p.sub { color:#64748b; margin:0 0 28px 0; }
.plans { display:flex; flex-wrap:wrap; gap:16px; }
.plan { background:#0f172a; border:1px solid #334155; border-radius:10px; padding:20px; width:200px; }
.plan h2 { color:#38bdf8; margin:0 0 4px 0; font-size:20px; }
.plan .code { color:#64748b; font-size:12px; }
.plan .limit { color:#4ade80; font-weight:700; margin:14px 0; }
.plan ul { padding-left:18px; margin:0; }
.plan li.no { color:#64748b; }
.note { color:#64748b; font-size:13px; margin-top:28px; }
)css";

// The text goes in unescaped, so pass only fixed strings or text that is already escaped.
std::string feature(bool allowed, const std::string& text) {
    return std::string("<li class=\"") + (allowed ? "yes" : "no") + "\">" + (allowed ? "✔ " : "✘ ") + text +
           "</li>\n";
}

} // namespace

std::string html_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Each input byte is looked at once, so the "&" of an inserted entity is not escaped again:
    // "<&" becomes "&lt;&amp;". UTF-8 passes through unchanged, because the bytes of a multibyte
    // character never equal these ASCII characters.
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string pricing_page_html(const PlanTable& plans, const InstalledFeatures& installed) {
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"ko\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>Ondel 요금제</title>\n<style>" +
        std::string(STYLE) +
        "</style>\n</head>\n<body>\n<h1>🎤 Ondel 요금제</h1>\n"
        "<p class=\"sub\">음성→텍스트 변환 서비스 · 사용 횟수는 매달 1일(UTC)에 새로 셉니다.</p>\n"
        "<div class=\"plans\">\n";
    for (const Plan& p : plans.plans()) {
        // This tests whether a limit is present, not whether it is above zero: 30 gives "월 30회", 0
        // gives "월 0회", and only an empty limit reads as unlimited.
        const std::string limit =
            p.monthly_limit ? "월 " + std::to_string(*p.monthly_limit) + "회" : std::string("월 무제한");
        std::string features;
        // The offline engine has no switch in Plan, so when installed it is ticked for every plan.
        // Whisper, when installed, is listed for every plan but crossed out where the plan lacks
        // it.
        if (installed.offline_recognizer)
            features += feature(true, "기본 음성 인식 (오프라인)");
        if (installed.whisper)
            features += feature(p.allow_whisper, "Whisper 엔진");
        features += feature(p.allow_refiner, "AI 텍스트 교정 (Mirell)");
        html += "<div class=\"plan\" id=\"plan-" + html_escape(p.code) + "\">\n<h2>" + html_escape(p.name) +
                "</h2>\n<div class=\"code\">" + html_escape(p.code) + "</div>\n<div class=\"limit\">" +
                limit + "</div>\n<ul>\n" + features + "</ul>\n</div>\n";
    }
    std::string engines;
    if (installed.offline_recognizer)
        engines += "이 서버는 영어(English) 음성을 오프라인 엔진으로 인식합니다. ";
    // The wording depends on the other engine: beside the offline one Whisper is described as
    // handling the other languages, alone as handling everything.
    if (installed.whisper)
        engines += installed.offline_recognizer ? "한국어 등 다른 언어는 Whisper 엔진으로 인식합니다. "
                                                : "이 서버는 Whisper 엔진으로 인식합니다. ";
    // The line break is added only after an engine sentence, so a server with neither engine does
    // not start its note with an empty line.
    html += "</div>\n<p class=\"note\">" + (engines.empty() ? engines : engines + "<br>") +
            "요금제 변경은 서버 관리자에게 문의해주세요.</p>\n</body>\n</html>\n";
    return html;
}

std::string message_page_html(const std::string& title, const std::string& message) {
    return "<!DOCTYPE html>\n<html lang=\"ko\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
           html_escape(title) + "</title>\n<style>" + STYLE + "</style>\n</head>\n<body>\n<h1>" +
           html_escape(title) + "</h1>\n<p>" + html_escape(message) + "</p>\n</body>\n</html>\n";
}
