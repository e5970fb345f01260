#pragma once

// Blocking requests to the speech service for the server tests: one fresh connection per call, like
// the program's own client.

#include "json_util.h"

#include <QString>
#include <QtTest>
#include <cmath>
#include <httplib.h>

struct ApiReply {
    int status = 0; // 0: no answer
    std::string body;
    std::string content_type;
    std::string retry_after; // the Retry-After header, "" when none
    httplib::Headers headers;
    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    Json json() const {
        Json j = Json::parse(body, nullptr, false);
        return j.is_discarded() ? Json() : j;
    }
    std::string detail() const {
        const Json j = json();
        return j.is_object() && j.contains("detail") && j["detail"].is_string()
                   ? j["detail"].get<std::string>()
                   : std::string();
    }
};

class ApiClient {
public:
    // `read_timeout_s`: how long a reply may take (concurrent recognitions queue for a decoder).
    explicit ApiClient(const QString& url, int read_timeout_s = 180)
        : url_(url.toStdString()), read_timeout_s_(read_timeout_s) {}

    // The same client connecting from another loopback address (127.0.0.2, ...), as another machine would.
    ApiClient from(const std::string& source_address) const {
        ApiClient c(*this);
        c.source_ = source_address;
        return c;
    }
    // The same client sending a further header with every request (empty value: none).
    ApiClient with_header(const std::string& name, const std::string& value) const {
        ApiClient c(*this);
        if (!value.empty())
            c.extra_.emplace(name, value);
        return c;
    }

    ApiReply get(const std::string& path, const std::string& token = "") const {
        auto cli = _client();
        return _reply(cli->Get(path.c_str(), _headers(token)));
    }
    ApiReply post_json(const std::string& path, const Json& body) const {
        return post_raw(path, body.dump(), "application/json");
    }
    ApiReply post_raw(const std::string& path, const std::string& body, const std::string& content_type,
                      const std::string& token = "") const {
        auto cli = _client();
        return _reply(cli->Post(path.c_str(), _headers(token), body, content_type.c_str()));
    }
    ApiReply transcribe(const std::string& token, const std::string& wav, const std::string& engine = "auto",
                        const std::string& language = "en", const std::string& refiner = "none") const {
        httplib::MultipartFormDataItems items{
            {"audio", wav, "recording.wav", "audio/wav"},
            {"engine", engine, "", ""},
            {"language", language, "", ""},
            {"refiner", refiner, "", ""},
        };
        auto cli = _client();
        return _reply(cli->Post("/api/transcribe", _headers(token), items));
    }
    // Registers, or logs in, and returns the token ("" on failure).
    std::string login(const std::string& email, const std::string& password) const {
        const ApiReply r = post_json("/api/auth/login", Json{{"email", email}, {"password", password}});
        const Json j = r.json();
        return r.status == 200 && j.contains("token") ? j["token"].get<std::string>() : std::string();
    }

private:
    std::unique_ptr<httplib::Client> _client() const {
        auto cli = std::make_unique<httplib::Client>(url_);
        cli->set_connection_timeout(10);
        cli->set_read_timeout(read_timeout_s_);
        cli->set_write_timeout(60);
        cli->set_keep_alive(false);
        if (!source_.empty())
            cli->set_interface(source_.c_str());
        return cli;
    }
    httplib::Headers _headers(const std::string& token) const {
        httplib::Headers h = extra_;
        if (!token.empty())
            h.emplace("Authorization", "Bearer " + token);
        return h;
    }
    static ApiReply _reply(const httplib::Result& r) {
        ApiReply out;
        if (r) {
            out.status = r->status;
            out.body = r->body;
            out.content_type = r->get_header_value("Content-Type");
            out.retry_after = r->get_header_value("Retry-After");
            out.headers = r->headers;
        }
        return out;
    }
    std::string url_;
    int read_timeout_s_;
    std::string source_;
    httplib::Headers extra_;
};

// A recording the way the program makes it: 16 kHz mono 16-bit PCM with a 44-byte header.
inline std::string make_wav(const std::vector<std::int16_t>& samples, int rate = 16000, int channels = 1,
                            int bits = 16, int format = 1) {
    std::string w;
    const auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            w += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    const auto put16 = [&](std::uint16_t v) {
        w += static_cast<char>(v & 0xff);
        w += static_cast<char>(v >> 8);
    };
    const std::uint32_t data = static_cast<std::uint32_t>(samples.size() * 2);
    w += "RIFF";
    put32(36 + data);
    w += "WAVEfmt ";
    put32(16);
    put16(static_cast<std::uint16_t>(format));
    put16(static_cast<std::uint16_t>(channels));
    put32(static_cast<std::uint32_t>(rate));
    put32(static_cast<std::uint32_t>(rate * channels * bits / 8));
    put16(static_cast<std::uint16_t>(channels * bits / 8));
    put16(static_cast<std::uint16_t>(bits));
    w += "data";
    put32(data);
    for (std::int16_t s : samples)
        put16(static_cast<std::uint16_t>(s));
    return w;
}

// A recording of `ms` milliseconds that the service takes for sound, and so recognises and counts: 32 ms
// of silence, a 300 Hz tone at a speaking level (about -20 dB of full scale) for up to 400 ms, then
// silence. The service cuts the silence before recognition (a long one costs no decoding time) and
// answers a recording that holds nothing but silence at once, counting no use for it.
inline std::string sound_wav(int ms) {
    std::vector<std::int16_t> samples(static_cast<std::size_t>(ms) * 16);
    const std::size_t end = std::min<std::size_t>(samples.size(), 512 + 400 * 16);
    for (std::size_t i = 512; i < end; ++i)
        samples[i] =
            static_cast<std::int16_t>(4600 * std::sin(2 * 3.14159265358979 * 300 * double(i) / 16000));
    return make_wav(samples);
}
