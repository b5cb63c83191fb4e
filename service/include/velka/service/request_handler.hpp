#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "velka/common/pipe_protocol.hpp"
#include "velka/service/adapter.hpp"
#include "velka/service/manager.hpp"
#include "velka/service/pipe_server.hpp"

namespace velka::service {

// What one request may reach besides the manager.
struct RequestContext {
    Manager& manager;
    std::function<AdapterCounters()> read_counters;
    // Ends the process a moment after the shutdown reply has been written; runs on a thread
    // of its own.
    std::function<void()> exit_after_delay;
};

// One request line (without its line feed), decoded once, to its reply: at once for a request
// that needs no tunnel operation, as long work for those that wait on the tunnel (connect,
// disconnect, shutdown). Never throws: a request that cannot be carried out gets an `Error`
// reply.
Answer answer_request(std::string_view line, const RequestContext& context);

// The reply's line, without its line feed.
std::string reply_line(const common::Response& response);

// The pipe server's view of `context`: lines in, reply lines out.
RequestHandlers request_handlers(const RequestContext& context);

}  // namespace velka::service
