/*
 * Turns requests and responses into JSON objects and back, the variant being named by a "cmd" or
 * "type" member. Decoding runs in three steps: read_tagged parses the object and picks the variant
 * while setting the other members aside, bind_fields moves those into the variant, and the end of
 * the line is checked last. The tag tables serve both directions, by name when decoding and by
 * index when encoding. write_request can hand a long configuration to its sink in pieces, and
 * encode_request is the same path with the splitting turned off.
 */
#include "velka/common/pipe_protocol.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <vector>

#include "velka/common/json.hpp"

namespace velka::common {
namespace {

using json::Reader;
using json::Value;

// Pairs a name on the wire with a default-built alternative, which decoding copies as the starting
// point for its fields.
template <class Variant>
struct Tag {
    std::string_view name;
    Variant value;
};

// Entries must stand in the order of the variant's alternatives, because tag_name picks one by
// index(). An entry out of place would still decode properly but be encoded under another
// command's name.
const std::array<Tag<decltype(Request::value)>, 6> kRequestTags{{
    {"ping", Request::Ping{}},
    {"connect", Request::Connect{}},
    {"disconnect", Request::Disconnect{}},
    {"status", Request::Status{}},
    {"stats", Request::Stats{}},
    {"shutdown", Request::Shutdown{}},
}};

// Bound to the order of the Response alternatives in the same way.
const std::array<Tag<decltype(Response::value)>, 4> kResponseTags{{
    {"pong", Response::Pong{}},
    {"state", Response::State{}},
    {"error", Response::Error{}},
    {"stats", Response::Stats{}},
}};

// Read in both directions, by conn_state_name and by the "state" rule of kStateFields, so a
// changed name changes what is sent and what is accepted together.
constexpr std::array<std::pair<ConnState, std::string_view>, 4> kStateNames{{
    {ConnState::Idle, "idle"},
    {ConnState::Connecting, "connecting"},
    {ConnState::Connected, "connected"},
    {ConnState::Error, "error"},
}};

// Builds the list of accepted names for an error message; for kStateNames it gives `idle`,
// `connecting`, `connected`, `error`.
template <class Table>
std::string one_of(const Table& names) {
    std::string s;
    for (const auto& entry : names) {
        s += s.empty() ? "`" : ", `";
        // Tag entries carry a name member, while kStateNames holds pairs with the text second.
        if constexpr (requires { entry.name; }) {
            s += entry.name;
        } else {
            s += entry.second;
        }
        s += '`';
    }
    return s;
}

json::Error invalid_type(const Value& v, std::string_view expected) {
    return json::Error{"invalid type: " + json::describe_value(v) + ", expected " +
                       std::string(expected)};
}

using Members = std::vector<json::Member>;

// Reads the top-level object: the tag member picks the variant from `tags`; every other member
// is set aside for the variant's fields.
template <class Variant, std::size_t N>
json::Result<Variant> read_tagged(Reader& r, std::string_view tag_key, std::string_view enum_name,
                                  const std::array<Tag<Variant>, N>& tags, Members& rest) {
    const json::Expected what{"internally tagged enum ", enum_name};
    if (auto st = r.begin_object(what); !st) return std::unexpected(std::move(st.error()));
    // Points into the tag table, and while null also means that no tag has been met, which is how
    // a second tag is caught.
    const Tag<Variant>* chosen = nullptr;
    std::string scratch;
    std::string_view key;
    for (;;) {
        auto more = r.next_key(key);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        if (key == tag_key) {
            if (chosen != nullptr) return std::unexpected(r.duplicate_field(tag_key));
            if (auto st = r.read_colon(); !st) return std::unexpected(std::move(st.error()));
            auto name = r.read_string_view(scratch, {"variant identifier"});
            if (!name) return std::unexpected(std::move(name.error()));
            for (const auto& tag : tags) {
                if (tag.name == *name) chosen = &tag;
            }
            if (chosen == nullptr) {
                return std::unexpected(r.error_here("unknown variant `" + std::string(*name) +
                                                    "`, expected one of " + one_of(tags)));
            }
            continue;
        }
        // The tag may come after the fields, as in {"config_json":"x","cmd":"connect"}, so members
        // are kept with their own copy of the key until the variant is known.
        json::Member& m = rest.emplace_back(json::Member{std::string(key), Value{}});
        if (auto st = r.read_colon(); !st) return std::unexpected(std::move(st.error()));
        if (auto st = json::read_value(r, m.value); !st) {
            return std::unexpected(std::move(st.error()));
        }
    }
    // The object is closed before the tag is missed, so broken syntax is reported ahead of an
    // absent tag.
    if (auto st = r.end_object(); !st) return std::unexpected(std::move(st.error()));
    if (chosen == nullptr) {
        return std::unexpected(r.error_here("missing field `" + std::string(tag_key) + "`"));
    }
    // Returns a copy, leaving the shared table entry untouched for the next line.
    return chosen->value;
}

// One field of a variant: its key, whether it must be present, and how its value is taken.
template <class T>
struct FieldRule {
    std::string_view key;
    bool required;
    // Returns nothing on success and the error otherwise. A plain function pointer, so the lambdas
    // in the rule tables cannot capture.
    std::optional<json::Error> (*take)(Value&, T&);
};

// Matches the set-aside members to the variant's fields: unknown keys are ignored, a repeated
// field fails, a missing required field fails. Errors here carry no position. Values are moved
// out: a configuration of megabytes is not copied.
template <class T, std::size_t N>
json::Status bind_fields(Members& rest, const std::array<FieldRule<T>, N>& rules, T& out) {
    // Indexed like rules, it serves both the duplicate check and the search for missing fields.
    std::array<bool, N> seen{};
    for (json::Member& m : rest) {
        for (std::size_t i = 0; i < N; ++i) {
            if (rules[i].key != m.key) continue;
            // Checked before the value is taken, so a repeat never overwrites the first. Unknown
            // keys match no rule and may repeat freely.
            if (seen[i]) return std::unexpected(json::Error{"duplicate field `" + m.key + "`"});
            seen[i] = true;
            if (auto err = rules[i].take(m.value, out)) return std::unexpected(std::move(*err));
        }
    }
    // Runs after all present members were taken, so {"cmd":"connect","kill_switch":1} fails on the
    // type of kill_switch and not on the missing config_json.
    for (std::size_t i = 0; i < N; ++i) {
        if (rules[i].required && !seen[i]) {
            return std::unexpected(
                json::Error{"missing field `" + std::string(rules[i].key) + "`"});
        }
    }
    return {};
}

// Leaves the string in v moved from, so a value can be taken only once; bind_fields ensures that
// by refusing duplicates.
std::optional<json::Error> take_string(Value& v, std::string& out) {
    std::string* s = std::get_if<std::string>(&v.data());
    if (s == nullptr) return invalid_type(v, "a string");
    out = std::move(*s);
    return std::nullopt;
}

std::optional<json::Error> take_optional_string(Value& v, std::optional<std::string>& out) {
    // An explicit null ends up as an empty optional.
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    // emplace() makes the empty string that take_string fills. If the type is wrong it stays
    // engaged, but the error discards the whole result.
    return take_string(v, out.emplace());
}

std::optional<json::Error> take_u64(const Value& v, std::uint64_t& out) {
    if (const auto* u = std::get_if<std::uint64_t>(&v.data())) {
        out = *u;
        return std::nullopt;
    }
    // An integer held as int64_t has the right kind but not the accepted range, so the message
    // says invalid value instead of invalid type.
    if (std::holds_alternative<std::int64_t>(v.data())) {
        return json::Error{"invalid value: " + json::describe_value(v) + ", expected u64"};
    }
    return invalid_type(v, "u64");
}

// A field that is not required keeps the value from the tag table's entry when absent. Null is
// accepted for server_code, while kill_switch must hold a boolean.
const std::array<FieldRule<Request::Connect>, 3> kConnectFields{{
    {"config_json", true,
     [](Value& v, Request::Connect& c) { return take_string(v, c.config_json); }},
    {"server_code", false,
     [](Value& v, Request::Connect& c) { return take_optional_string(v, c.server_code); }},
    {"kill_switch", false,
     [](Value& v, Request::Connect& c) -> std::optional<json::Error> {
         const bool* b = v.as_bool();
         if (b == nullptr) return invalid_type(v, "a boolean");
         c.kill_switch = *b;
         return std::nullopt;
     }},
}};

const std::array<FieldRule<Response::State>, 2> kStateFields{{
    {"state", true,
     [](Value& v, Response::State& s) -> std::optional<json::Error> {
         const std::string* name = v.as_string();
         if (name == nullptr) return invalid_type(v, "variant identifier");
         // Names are compared exactly, case included, so "Idle" is refused with the list of
         // accepted names.
         for (const auto& [state, text] : kStateNames) {
             if (text == *name) {
                 s.state = state;
                 return std::nullopt;
             }
         }
         return json::Error{"unknown variant `" + *name + "`, expected one of " +
                            one_of(kStateNames)};
     }},
    {"error", false, [](Value& v, Response::State& s) { return take_optional_string(v, s.error); }},
}};

const std::array<FieldRule<Response::Error>, 1> kErrorFields{{
    {"message", true, [](Value& v, Response::Error& e) { return take_string(v, e.message); }},
}};

// Both counters are required, so a decoded Stats is never half filled.
const std::array<FieldRule<Response::Stats>, 2> kStatsFields{{
    {"rx_bytes", true, [](Value& v, Response::Stats& s) { return take_u64(v, s.rx_bytes); }},
    {"tx_bytes", true, [](Value& v, Response::Stats& s) { return take_u64(v, s.tx_bytes); }},
}};

// Fields are bound before the end of the line is checked, so a field error wins over
// trailing bytes.
template <class Variant, std::size_t N, class Bind>
json::Result<Variant> decode_line(std::string_view line, std::string_view tag_key,
                                  std::string_view enum_name,
                                  const std::array<Tag<Variant>, N>& tags, Bind bind) {
    Reader r(line);
    Members rest;
    auto chosen = read_tagged(r, tag_key, enum_name, tags, rest);
    if (!chosen) return chosen;
    // visit passes the concrete alternative held in chosen, so bind fills its fields in place and
    // the same object is returned.
    if (auto st = std::visit([&](auto& v) { return bind(rest, v); }, *chosen); !st) {
        return std::unexpected(std::move(st.error()));
    }
    if (auto st = r.finish(); !st) return std::unexpected(std::move(st.error()));
    return chosen;
}

// Depends on the table having one entry per alternative, in index order.
template <class Table, class Variant>
std::string_view tag_name(const Table& tags, const Variant& value) {
    return tags[value.index()].name;
}

}  // namespace

std::string_view conn_state_name(ConnState state) {
    for (const auto& [value, name] : kStateNames) {
        if (value == state) return name;
    }
    // A value outside the table is sent as an error state, so the peer still receives a name it
    // can decode.
    return "error";
}

// Joined together, the pieces passed to sink form one line ending in a newline. With piece 4 and
// the configuration "abcdefghij", the first call ends in "abcd", the second is "efgh" and the last
// begins with "ij", then the closing quote and the remaining members. piece must be above zero,
// since each cut has to take something off the text. Returns false as soon as sink does.
bool write_request(const Request& request, std::size_t piece,
                   const std::function<bool(std::string_view)>& sink) {
    json::Writer w;
    w.begin_object();
    w.key("cmd");
    w.string(tag_name(kRequestTags, request.value));
    if (const auto* c = std::get_if<Request::Connect>(&request.value)) {
        w.key("config_json");
        // piece counts bytes before escaping, so what reaches sink can be longer than it.
        if (c->config_json.size() <= piece) {
            w.string(c->config_json);
        } else {
            // The head of the object moves into out and leaves with the first piece. Some room is
            // set aside for escapes, and the string still grows if they need more.
            std::string out = w.take();
            out.reserve(piece + piece / 4 + 64);
            out += '"';
            std::string_view rest = c->config_json;
            while (!rest.empty()) {
                // Cut at an ASCII byte, where escaping piece by piece writes what one go would.
                std::size_t cut = std::min(piece, rest.size());
                while (cut < rest.size() && static_cast<unsigned char>(rest[cut]) >= 0x80) ++cut;
                // With piece 4 and the text "abcé" the plain cut would fall inside the two-byte é,
                // so it moves from 4 to 5 and the character is escaped whole.
                json::append_escaped(out, rest.substr(0, cut));
                rest.remove_prefix(cut);
                // The last piece stays in out, to be sent along with the rest of the object.
                if (rest.empty()) break;
                // On a refusal the receiver is left with part of a line and no newline.
                if (!sink(out)) return false;
                out.clear();
            }
            // The Writer goes on from the text in out. It must start with no comma pending, or raw
            // would put one inside the string; raw then sets the flag, so server_code gets its
            // comma.
            w = json::Writer(std::move(out));
            w.raw("\"");  // the text's closing quote, after which the object goes on
        }
        w.key("server_code");
        json::write(w, c->server_code);
        w.key("kill_switch");
        w.boolean(c->kill_switch);
    }
    w.end_object();
    std::string line = w.take();
    line += '\n';
    return sink(line);
}

// No text is longer than the largest size_t, so the configuration is never split and sink runs
// exactly once. That is why the lambda may assign instead of append.
std::expected<std::string, json::Error> encode_request(const Request& request) {
    std::string line;
    (void)write_request(request, std::numeric_limits<std::size_t>::max(),
                        [&line](std::string_view whole) {
                            line = whole;
                            return true;
                        });
    return line;
}

// The buffer of out moves into the Writer and back, so its capacity can serve again. Text already
// in out stays in front of the response, and no newline is added, unlike in write_request.
void encode_response(const Response& response, std::string& out) {
    json::Writer w(std::move(out));
    w.begin_object();
    w.key("type");
    w.string(tag_name(kResponseTags, response.value));
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Response::State>) {
                w.key("state");
                w.string(conn_state_name(v.state));
                // Left out when empty, which decoding accepts because the field is not required.
                if (v.error) {
                    w.key("error");
                    w.string(*v.error);
                }
            } else if constexpr (std::is_same_v<T, Response::Error>) {
                w.key("message");
                w.string(v.message);
            } else if constexpr (std::is_same_v<T, Response::Stats>) {
                w.key("rx_bytes");
                w.u64(v.rx_bytes);
                w.key("tx_bytes");
                w.u64(v.tx_bytes);
            }
        },
        response.value);
    w.end_object();
    out = w.take();
}

json::Result<Request> decode_request(std::string_view line) {
    auto value = decode_line(line, "cmd", "Request", kRequestTags,
                             [](Members& rest, auto& v) -> json::Status {
                                 using T = std::decay_t<decltype(v)>;
                                 if constexpr (std::is_same_v<T, Request::Connect>) {
                                     return bind_fields(rest, kConnectFields, v);
                                 }
                                 // Commands without fields ignore any further members, so
                                 // {"cmd":"ping","x":1} is a ping; those members must still be
                                 // well-formed, since read_tagged has parsed them.
                                 return {};
                             });
    if (!value) return std::unexpected(std::move(value.error()));
    return Request{std::move(*value)};
}

// For {"type":"stats","rx_bytes":5,"tx_bytes":7}, read_tagged picks Stats and sets two members
// aside, then take_u64 stores 5 and 7. Pong has no fields and reaches the final return.
json::Result<Response> decode_response(std::string_view line) {
    auto value = decode_line(line, "type", "Response", kResponseTags,
                             [](Members& rest, auto& v) -> json::Status {
                                 using T = std::decay_t<decltype(v)>;
                                 if constexpr (std::is_same_v<T, Response::State>) {
                                     return bind_fields(rest, kStateFields, v);
                                 } else if constexpr (std::is_same_v<T, Response::Error>) {
                                     return bind_fields(rest, kErrorFields, v);
                                 } else if constexpr (std::is_same_v<T, Response::Stats>) {
                                     return bind_fields(rest, kStatsFields, v);
                                 }
                                 return {};
                             });
    if (!value) return std::unexpected(std::move(value.error()));
    return Response{std::move(*value)};
}

}  // namespace velka::common
