#include "net/resolve.hpp"

#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <fmt/format.h>

namespace tamberg::net {

namespace {

using tcp = boost::asio::ip::tcp;
using Endpoints = std::vector<tcp::endpoint>;

Endpoints endpoints_of(const addrinfo* list) {
    Endpoints out;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        tcp::endpoint endpoint;
        std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
        endpoint.resize(ai->ai_addrlen);
        out.push_back(endpoint);
    }
    return out;
}

addrinfo stream_hints(int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = flags;
    return hints;
}

std::string lookup_error(const std::string& host, int code) {
    return fmt::format("cannot resolve {}: {}", host, code == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(code));
}

// One request of the asynchronous lookup. It lives until both the C library has reported (the
// helper thread owns one reference until then) and the waiter has let go of it.
struct Lookup {
    std::string host, port;
    addrinfo hints{};
    gaicb request{};
    std::shared_ptr<core::Channel<int>> done = core::Channel<int>::create(1);

    ~Lookup() {
        if (request.ar_result) ::freeaddrinfo(request.ar_result);
    }

    static void notify(sigval value) {
        auto* owner = static_cast<std::shared_ptr<Lookup>*>(value.sival_ptr);
        (void)(*owner)->done->try_send(1);
        delete owner;
    }
};

}  // namespace

core::Task<core::Result<Endpoints>> resolve_tcp(std::string host, std::string port, std::chrono::milliseconds limit) {
    {
        // A numeric address needs no lookup, and must not wait behind one.
        const addrinfo hints = stream_hints(AI_NUMERICHOST | AI_NUMERICSERV);
        addrinfo* list = nullptr;
        if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) == 0) {
            auto out = endpoints_of(list);
            ::freeaddrinfo(list);
            co_return out;
        }
    }
    auto lookup = std::make_shared<Lookup>();
    lookup->host = host;
    lookup->port = port;
    lookup->hints = stream_hints(0);
    lookup->request.ar_name = lookup->host.c_str();
    lookup->request.ar_service = lookup->port.c_str();
    lookup->request.ar_request = &lookup->hints;
    auto* owner = new std::shared_ptr<Lookup>(lookup);
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD;
    event.sigev_value.sival_ptr = owner;
    event.sigev_notify_function = &Lookup::notify;
    gaicb* requests[] = {&lookup->request};
    if (const int queued = ::getaddrinfo_a(GAI_NOWAIT, requests, 1, &event); queued != 0) {
        delete owner;
        co_return core::Error(lookup_error(host, queued));
    }
    auto [status, item] = co_await lookup->done->receive_for(limit);
    if (status != core::ReceiveStatus::Item) {
        // Tell the C library we no longer want it; if it is already asking, its helper thread
        // finishes on its own and lets go of the request then.
        if (::gai_cancel(&lookup->request) == EAI_CANCELED) delete owner;  // it will not report
        co_return core::Error(core::ErrorKind::Timeout,
                              fmt::format("name lookup of {} did not answer within {} ms", host, limit.count()));
    }
    if (const int code = ::gai_error(&lookup->request); code != 0) co_return core::Error(lookup_error(host, code));
    auto out = endpoints_of(lookup->request.ar_result);
    if (out.empty()) co_return core::make_error("cannot resolve {}: no address", host);
    co_return out;
}

}  // namespace tamberg::net
