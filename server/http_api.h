#pragma once

#include "http_server.h"

#include "json_value.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// What a route's request carries: nothing, a small JSON object, or a multipart/form-data upload.
enum class RequestBody { none, json, upload };

// One route of the API. The table of routes is both what is registered with the server and what the
// checks made before a body is read go by.
struct ApiRoute {
    std::string method; // "GET" (which also answers HEAD) or "POST"
    std::string path;
    RequestBody body = RequestBody::none;
    httplib::Server::Handler handler;
    // Called with the declared body length once the checks of the HTTP layer have passed and before the
    // body is read, on the thread that then runs the handler; refuses by throwing ApiError. May be empty.
    std::function<void(const httplib::Request&, std::size_t length)> admit;
};

extern const char* const HTML_TYPE;

// Registers the routes, the checks made before a body is read (method, framing, length and kind of the
// body), error replies and the request log. `max_upload_mb` bounds every body.
void install_api(HttpServer& server, std::vector<ApiRoute> routes, int max_upload_mb);

void send_json(httplib::Response& res, int status, const Json& body);
// The body of a JSON request: a small, shallow object; throws ApiError otherwise.
Json request_json(const httplib::Request& req);
