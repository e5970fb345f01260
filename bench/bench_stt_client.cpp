// How much time the client adds to the upload of a 60-second recording (1.9 MB) to a speech service
// on this machine. Prints figures; passes or fails nothing.
//
// Each figure is the median of many runs against the same in-process loopback server:
//   transcribe:         stt_client::transcribe, end to end (checks, form, upload, reply, JSON reading)
//   bare libcurl, form: the same multipart upload with the fewest libcurl calls that can make it
//   bare libcurl, raw:  the WAV as a plain body, which spares the server its multipart parsing
//   form alone:         building the multipart form without sending it
// The client's overhead is transcribe minus the bare form upload: both pay for loopback, the server and
// libcurl alike.

#include "stt_client.h"
#include "test_http_server.h"
#include "test_wav.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <curl/curl.h>
#include <functional>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

QByteArray make_wav(int seconds) {
    QByteArray pcm(seconds * 16000 * 2, Qt::Uninitialized);
    quint32 noise = 12345;
    for (int i = 0; i < pcm.size(); i += 2) {
        noise = noise * 1103515245u + 12345u;
        pcm[i] = char((noise >> 16) & 0xFF);
        pcm[i + 1] = char((noise >> 24) & 0xFF);
    }
    return wav_from_pcm(pcm);
}

double ms_of(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

size_t discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

using Mime = std::unique_ptr<curl_mime, decltype(&curl_mime_free)>;

Mime build_form(CURL* curl, const QByteArray& wav) {
    Mime mime(curl_mime_init(curl), &curl_mime_free);
    curl_mimepart* part = curl_mime_addpart(mime.get());
    curl_mime_name(part, "audio");
    curl_mime_filename(part, "recording.wav");
    curl_mime_type(part, "audio/wav");
    curl_mime_data(part, wav.constData(), size_t(wav.size()));
    for (const auto& [name, value] : {std::pair{"engine", "auto"}, {"language", "ko"}, {"refiner", "none"}}) {
        part = curl_mime_addpart(mime.get());
        curl_mime_name(part, name);
        curl_mime_data(part, value, CURL_ZERO_TERMINATED);
    }
    return mime;
}

// The same upload with the fewest libcurl calls that can make it: no checks, no reply reading.
void bare_post(const std::string& url, const QByteArray& wav, bool as_form) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        curl_slist_append(curl_slist_append(nullptr, "Expect:"), "Authorization: Bearer token"),
        &curl_slist_free_all);
    Mime mime(nullptr, &curl_mime_free);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    if (as_form) {
        mime = build_form(curl.get(), wav);
        curl_easy_setopt(curl.get(), CURLOPT_MIMEPOST, mime.get());
    } else {
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, wav.constData());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(wav.size()));
    }
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_perform(curl.get());
}

} // namespace

int main() {
    const QByteArray wav = make_wav(60);
    TestHttpServer server;
    server.set_fallback(
        {200, R"({"original_text": "안녕하세요", "refined_text": "안녕하세요.", "engine_used": "vosk",
        "processing_ms": 812, "used_count": 3, "monthly_limit": 100})"});
    const QString url = server.url();
    const std::string bare_url = (url + "/api/transcribe").toStdString();
    const int runs = 101;

    // Warm up both paths (first connections, lazy initialisation of libcurl and OpenSSL).
    stt_client::transcribe(wav, url, "auto", "ko", "none", 30, "token");
    bare_post(bare_url, wav, true);

    // The two uploads alternate, so a busy machine weighs on both alike; the server keeps what it
    // receives, so it is emptied before each run to keep memory flat.
    const std::function<void()> client_run = [&] {
        server.clear_requests();
        stt_client::transcribe(wav, url, "auto", "ko", "none", 30, "token");
    };
    const std::function<void()> bare_form_run = [&] {
        server.clear_requests();
        bare_post(bare_url, wav, true);
    };
    std::vector<double> client_ms, bare_form_ms, difference_ms, bare_raw_ms, form_ms;
    for (int i = 0; i < runs; ++i) {
        const bool client_first = i % 2 == 0;
        const double first = ms_of(client_first ? client_run : bare_form_run);
        const double second = ms_of(client_first ? bare_form_run : client_run);
        client_ms.push_back(client_first ? first : second);
        bare_form_ms.push_back(client_first ? second : first);
        difference_ms.push_back(client_ms.back() - bare_form_ms.back());
        bare_raw_ms.push_back(ms_of([&] {
            server.clear_requests();
            bare_post(bare_url, wav, false);
        }));
        form_ms.push_back(ms_of([&] {
            std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
            build_form(curl.get(), wav);
        }));
    }
    const double client = median(client_ms);
    const double bare_form = median(bare_form_ms);
    const double bare_raw = median(bare_raw_ms);
    const double form = median(form_ms);

    std::printf("recording: %d bytes (60 s, 16 kHz mono 16-bit), loopback server in this process\n",
                wav.size());
    std::printf("median of %d runs each\n", runs);
    std::printf("  stt_client::transcribe, end to end:    %7.2f ms\n", client);
    std::printf("  bare libcurl, same multipart form:     %7.2f ms\n", bare_form);
    std::printf("  bare libcurl, raw body (no form):      %7.2f ms\n", bare_raw);
    std::printf("  building the form alone:               %7.2f ms\n", form);
    std::printf("client overhead over bare libcurl (median of the paired differences): %+.2f ms\n",
                median(difference_ms));
    return 0;
}
