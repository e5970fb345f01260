#pragma once

#include "plans.h"

#include <string>

// The Korean pricing page (a complete HTML document) listing each plan, its monthly limit and what it allows.
// `whisper_available`: whether this server has a whisper model loaded, which the page's note tells.
std::string pricing_page_html(const PlanTable& plans, bool whisper_available = false);

// A small Korean HTML page with a title and one message, for links opened in the browser.
std::string message_page_html(const std::string& title, const std::string& message);

// Escapes & < > " ' for HTML text and attribute values.
std::string html_escape(const std::string& text);
