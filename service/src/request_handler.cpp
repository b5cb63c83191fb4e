#include "velka/service/request_handler.hpp"

#include <fmt/format.h>

#include <exception>
#include <thread>

#include "velka/service/service_log.hpp"

namespace velka::service {
namespace {

using common::Request;
using common::Response;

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
                std::thread(context.exit_after_delay).detach();
                return Response{Response::State{common::ConnState::Idle, std::nullopt}};
            },
        },
        request.value);
}

}  // namespace

Response handle_request(std::string_view line, const RequestContext& context) {
    auto request = common::decode_request(line);
    if (!request)
        return Response{Response::Error{fmt::format("bad request: {}", request.error().message)}};
    try {
        return dispatch(*request, context);
    } catch (const std::exception& e) {
        return Response{Response::Error{fmt::format("internal error: {}", e.what())}};
    }
}

std::string reply_line(const common::Response& response) {
    std::string out;
    out.reserve(128);
    common::encode_response(response, out);
    return out;
}

bool takes_long(std::string_view line) {
    const auto request = common::decode_request(line);
    return request && (std::holds_alternative<Request::Connect>(request->value) ||
                       std::holds_alternative<Request::Disconnect>(request->value) ||
                       std::holds_alternative<Request::Shutdown>(request->value));
}

RequestHandlers request_handlers(const RequestContext& context) {
    return {
        [&context](std::string_view line) { return reply_line(handle_request(line, context)); },
        takes_long,
        [](std::string_view message) {
            return reply_line(Response{Response::Error{std::string(message)}});
        },
    };
}

}  // namespace velka::service
