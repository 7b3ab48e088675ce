// Real HTTP clients against the server: curl for HTTP/1.1, nghttp for HTTP/2 with prior knowledge
// (Debian's curl 7.88 breaks on a reused h2c connection).
#pragma once

#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "server_harness.hpp"

namespace tamberg::testing {

struct HttpAnswer {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string raw;
};

inline std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// One request with curl over HTTP/1.1; the target is sent exactly as given.
inline HttpAnswer curl_h1(const std::string& url, const std::string& method = "GET", const std::string& extra = "") {
    auto r = run_command("curl -s -i --http1.1 --path-as-is --max-time 20 -X " + method + " " + extra + " " +
                         shell_quote(url));
    HttpAnswer a;
    a.raw = r.out;
    std::string_view rest = r.out;
    for (;;) {
        auto end = rest.find("\r\n\r\n");
        if (end == std::string_view::npos) return a;
        auto head = rest.substr(0, end);
        rest.remove_prefix(end + 4);
        std::istringstream lines{std::string(head)};
        std::string line;
        std::getline(lines, line);
        a.status = std::stoi(line.substr(line.find(' ') + 1, 3));
        if (a.status == 100) continue;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            auto value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            a.headers[lower(line.substr(0, colon))] = value;
        }
        break;
    }
    a.body = std::string(rest);
    return a;
}

// One request with nghttp over HTTP/2 with prior knowledge: status and headers from its verbose
// trace, the body from a second, quiet run.
inline HttpAnswer nghttp_h2(const std::string& url, const std::string& method = "GET") {
    std::string m = method == "GET" ? "" : " -H " + shell_quote(":method: " + method);
    auto trace = run_command("nghttp -nv -t 20" + m + " " + shell_quote(url) + " 2>&1");
    HttpAnswer a;
    a.raw = trace.out;
    std::istringstream lines(trace.out);
    std::string line;
    while (std::getline(lines, line)) {
        auto p = line.find("recv (stream_id=");
        if (p == std::string::npos) continue;
        auto h = line.find(") ", p);
        auto field = line.substr(h + 2);
        auto colon = field.find(": ", 1);
        if (colon == std::string::npos) continue;
        auto name = field.substr(0, colon), value = field.substr(colon + 2);
        if (name == ":status") a.status = std::stoi(value);
        else a.headers[name] = value;
    }
    a.body = run_command("nghttp -t 20" + m + " " + shell_quote(url)).out;
    return a;
}

}  // namespace tamberg::testing
