// What the protocol layers hand to the router and get back: the request target in, a status,
// an optional Content-Type and a body out. Nothing here knows about HTTP/1 or HTTP/2.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"

namespace tamberg::web_server {

struct Request {
    std::string target;  // as received: path and query
};

class Response {
public:
    // A body that lives as long as the process (embedded files, fixed texts): sent without a copy.
    static Response borrowed(unsigned status, std::string_view body, std::string_view content_type = {}) {
        Response r;
        r.status_ = status;
        r.content_type_ = content_type;
        r.borrowed_ = body;
        r.is_borrowed_ = true;
        return r;
    }
    static Response owned(unsigned status, std::string body, std::string_view content_type = {}) {
        Response r;
        r.status_ = status;
        r.content_type_ = content_type;
        r.owned_ = std::move(body);
        return r;
    }

    unsigned status() const { return status_; }
    // Empty: the answer carries no Content-Type header. Always a static text.
    std::string_view content_type() const { return content_type_; }
    std::string_view body() const { return is_borrowed_ ? borrowed_ : std::string_view(owned_); }
    // True when body() stays valid after this object is gone.
    bool body_is_static() const { return is_borrowed_; }

private:
    unsigned status_ = 200;
    std::string_view content_type_;
    std::string owned_;
    std::string_view borrowed_;
    bool is_borrowed_ = false;
};

// How a protocol layer reaches the router. `at_once` answers, right where the connection runs,
// every request that needs no wait (the embedded files, "/state" with its lock free) and gives
// nothing for the others, which `later` answers as a task of their own: most requests then cost
// no coroutine and no trip through the executor.
struct RequestHandler {
    std::function<std::optional<Response>(const Request&)> at_once;
    std::function<core::Task<Response>(Request)> later;
};

}  // namespace tamberg::web_server
