#pragma once

#include "plans.h"

#include <string>

// What this server has installed; the pricing page offers nothing else.
struct InstalledFeatures {
    bool offline_recognizer = false; // the English model of the "fast, offline" engine loaded
    bool whisper = false;            // a whisper model loaded
};

// The Korean pricing page (a complete HTML document) listing each plan, its monthly limit and which of the
// installed features it allows. The Mirell correction is built in; DeepSeek is never installed.
std::string pricing_page_html(const PlanTable& plans, const InstalledFeatures& installed);

// A small Korean HTML page with a title and one message, for links opened in the browser.
std::string message_page_html(const std::string& title, const std::string& message);

// Escapes & < > " ' for HTML text and attribute values.
std::string html_escape(const std::string& text);
