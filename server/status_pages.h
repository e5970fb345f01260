#pragma once

#include "http_api.h"
#include "server_options.h"
#include "transcription_service.h"

#include <vector>

// What anyone may read: the status report (engines, languages, queue) and the pricing page.
class StatusPages {
public:
    StatusPages(const ServerOptions& options, const TranscriptionService& transcription);

    std::vector<ApiRoute> routes();

private:
    void _status(httplib::Response& res) const;
    void _pricing(httplib::Response& res) const;

    const ServerOptions& options_;
    const TranscriptionService& transcription_;
};
