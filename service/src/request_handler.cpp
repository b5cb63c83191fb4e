/*
 * Turns one request line from a client into one reply line. The line is decoded, then dispatch
 * matches the request's kind to a call on the context's manager or its counter reader. Quick
 * requests are answered on the spot, while those that wait on the tunnel come back as LongWork,
 * not yet run. A line that does not decode and a standard exception both become error replies.
 */
#include "velka/service/request_handler.hpp"

#include <fmt/format.h>

#include <exception>
#include <thread>

#include "velka/common/service_texts.hpp"
#include "velka/service/service_log.hpp"

namespace velka::service {
namespace {

using common::Request;
using common::Response;

// Merges the lambdas into one visitor. There is no catch-all branch, so a new request kind does
// not compile until it gets its own.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

Response dispatch(const Request& request, const RequestContext& context) {
    return std::visit(
        Overloaded{
            [](const Request::Ping&) { return Response{Response::Pong{}}; },
            [&](const Request::Connect& c) {
                return context.manager.connect(c.config_json, c.kill_switch);
            },
            [&](const Request::Disconnect&) { return context.manager.disconnect(); },
            [&](const Request::Status&) { return context.manager.status(); },
            [&](const Request::Stats&) {
                const auto counters = context.read_counters();
                return Response{Response::Stats{counters.rx_bytes, counters.tx_bytes}};
            },
            [&](const Request::Shutdown&) {
                (void)context.manager.disconnect();
                log_service("shutdown requested (OTA)");
                // The thread has its own copy of the callable and is detached, so the reply is
                // returned while the process end waits in the background.
                std::thread(context.exit_after_delay).detach();
                return Response{Response::State{common::ConnState::Idle, std::nullopt}};
            },
        },
        request.value);
}

// Whether a request waits on the tunnel's operations, and so may take seconds.
bool takes_long(const Request& request) {
    return std::holds_alternative<Request::Connect>(request.value) ||
           std::holds_alternative<Request::Disconnect>(request.value) ||
           std::holds_alternative<Request::Shutdown>(request.value);
}

// Shared by the quick and the long path: a std::exception ends here as an error reply and does not
// escape into the thread that runs the request.
std::string run(const Request& request, const RequestContext& context) {
    try {
        return reply_line(dispatch(request, context));
    } catch (const std::exception& e) {
        return reply_line(
            Response{Response::Error{fmt::format(fmt::runtime(common::kInternalError), e.what())}});
    }
}

}  // namespace

Answer answer_request(std::string_view line, const RequestContext& context) {
    auto request = common::decode_request(line);
    if (!request)
        return reply_line(Response{Response::Error{
            fmt::format(fmt::runtime(common::kBadRequest), request.error().message)}});
    // A disconnect or shutdown waits for its turn behind a connect, but the connect's work on the
    // user's files, which the user can make hang, is cut short at once.
    if (std::holds_alternative<Request::Disconnect>(request->value) ||
        std::holds_alternative<Request::Shutdown>(request->value))
        context.manager.cancel_file_work();
    // The request moves into the work because the local ends with this call; the context is held
    // by reference and must outlive the work.
    if (takes_long(*request))
        return LongWork(
            [request = std::move(*request), &context] { return run(request, context); });
    return run(*request, context);
}

std::string reply_line(const common::Response& response) {
    std::string out;
    out.reserve(128);
    common::encode_response(response, out);
    return out;
}

// The first handler also keeps a reference to the context, which must live as long as the handlers
// do.
RequestHandlers request_handlers(const RequestContext& context) {
    return {
        [&context](std::string_view line) { return answer_request(line, context); },
        [](std::string_view message) {
            return reply_line(Response{Response::Error{std::string(message)}});
        },
    };
}

}  // namespace velka::service
