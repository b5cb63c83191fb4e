/*
 * Pins the JSON line protocol between client and service down to the exact bytes and error texts.
 * Tables of input lines run through the two decoders, and each result is compared with either a
 * value or a full message. The encoder tests go the other way and then decode their own output, so
 * both directions must agree. The last tests hold write_request, which hands a request to a sink
 * in parts, to the same bytes as encode_request and check that it stops when the sink fails.
 */
#include "velka/common/pipe_protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace {

using velka::common::ConnState;
using velka::common::Request;
using velka::common::Response;

// The order of the names is part of the expected message, so a new command has to be inserted here
// at the place where the decoder lists it.
constexpr std::string_view kRequestNames =
    "expected one of `ping`, `connect`, `disconnect`, `status`, `stats`, `shutdown`";

template <class T>
struct Expect {
    std::string line;
    // The alternative held decides what check_table demands: a T means decoding must succeed with
    // that value, a string means it must fail with exactly that text.
    std::variant<T, std::string> outcome;  // decoded value or error message
};

// Decode is a template parameter because the two decoders return different types. A result of the
// wrong kind ends the table, since reading the value or the error would then be invalid, while a
// wrong value or text is recorded and the next case still runs. The input is printed with each
// failure because the reported source position is in this helper and doesn't tell the cases apart.
template <class T, class Decode>
void check_table(const std::vector<Expect<T>>& cases, Decode decode) {
    for (const auto& c : cases) {
        const auto got = decode(c.line);
        if (const auto* message = std::get_if<std::string>(&c.outcome)) {
            ASSERT_FALSE(got) << c.line;
            EXPECT_EQ(got.error().message, *message) << c.line;
        } else {
            ASSERT_TRUE(got) << c.line << ": " << got.error().message;
            EXPECT_EQ(*got, std::get<T>(c.outcome)) << c.line;
        }
    }
}

TEST(PipeProtocol, DecodeRequestTable) {
    // The outer object counts as one level, so 126 arrays inside it make 127 levels, the deepest
    // input accepted. The nesting sits in an unknown field, which shows that skipped values are
    // held to the limit too.
    const std::string nested_ok =
        R"({"cmd":"ping","x":)" + std::string(126, '[') + std::string(126, ']') + "}";
    // One array more reaches level 128. The 18 bytes before the brackets plus the 127th bracket
    // give the column 145 expected below.
    const std::string nested_deep =
        R"({"cmd":"ping","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
    const std::vector<Expect<Request>> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{\"cmd\":\"ping\"}\r", Request{Request::Ping{}}},
        {R"({"cmd":"ping"} x)", "trailing characters at line 1 column 16"},
        {"{}", "missing field `cmd` at line 1 column 2"},
        {R"({"cmd":"Ping"})",
         "unknown variant `Ping`, " + std::string(kRequestNames) + " at line 1 column 13"},
        {R"({"cmd":"ping","cmd":"ping"})", "duplicate field `cmd` at line 1 column 19"},
        {R"({"cmd":5})",
         "invalid type: integer `5`, expected variant identifier at line 1 column 8"},
        {R"({"cmd":null})", "invalid type: null, expected variant identifier at line 1 column 11"},
        {R"({"cmd":{}})", "invalid type: map, expected variant identifier at line 1 column 7"},
        {R"({"cmd":"connect"})", "missing field `config_json`"},
        {R"({"cmd":"connect"} x)", "missing field `config_json`"},
        {R"({"config_json":"{}","cmd":"connect","extra":[1,2]})",
         Request{Request::Connect{"{}", std::nullopt, false}}},
        {R"({"cmd":"connect","config_json":"{\"a\":1}\n","server_code":"de","kill_switch":true})",
         Request{Request::Connect{"{\"a\":1}\n", "de", true}}},
        {R"({"cmd":"connect","config_json":"c","server_code":null})",
         Request{Request::Connect{"c", std::nullopt, false}}},
        {R"({"cmd":"status","config_json":5})", Request{Request::Status{}}},
        {R"({"cmd":"pi\u006eg"})", Request{Request::Ping{}}},
        {R"({"cmd":"disconnect"})", Request{Request::Disconnect{}}},
        {R"({"cmd":"stats"})", Request{Request::Stats{}}},
        {R"( {"cmd":"shutdown"} )", Request{Request::Shutdown{}}},
        {R"({"cmd":"connect","config_json":"c","kill_switch":1})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"cmd":"connect","config_json":"c","kill_switch":"yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"cmd":"connect","config_json":"c","kill_switch":null})",
         "invalid type: null, expected a boolean"},
        {R"({"cmd":"connect","config_json":5})", "invalid type: integer `5`, expected a string"},
        {R"({"cmd":"connect","config_json":null})", "invalid type: null, expected a string"},
        {R"({"cmd":"connect","config_json":"c","server_code":-5})",
         "invalid type: integer `-5`, expected a string"},
        {R"({"cmd":"connect","config_json":"c","server_code":1.5})",
         "invalid type: floating point `1.5`, expected a string"},
        {R"({"cmd":"connect","config_json":"c","server_code":true})",
         "invalid type: boolean `true`, expected a string"},
        {R"({"cmd":"connect","config_json":"c","server_code":[]})",
         "invalid type: sequence, expected a string"},
        {R"({"cmd":"connect","config_json":{}})", "invalid type: map, expected a string"},
        {R"({"cmd":"connect","config_json":"a","config_json":"b"})",
         "duplicate field `config_json`"},
        {R"({"cmd":"connect","config_json":"a","server_code":null,"server_code":"x"})",
         "duplicate field `server_code`"},
        {R"({"kill_switch":true,"cmd":"connect","config_json":"a","kill_switch":true})",
         "duplicate field `kill_switch`"},
        {"5",
         "invalid type: integer `5`, expected internally tagged enum Request at line 1 column 1"},
        {R"("ping")",
         "invalid type: string \"ping\", expected internally tagged enum Request at line 1 column "
         "6"},
        {"null", "invalid type: null, expected internally tagged enum Request at line 1 column 4"},
        {"false",
         "invalid type: boolean `false`, expected internally tagged enum Request at line 1 column "
         "5"},
        {"[]",
         "invalid type: sequence, expected internally tagged enum Request at line 1 column 0"},
        {R"({"cmd":"ping")", "EOF while parsing an object at line 1 column 13"},
        {R"({"cmd":"ping",})", "trailing comma at line 1 column 15"},
        {R"({"cmd":"ping","x":[1,]})", "trailing comma at line 1 column 22"},
        {R"({"cmd" "ping"})", "expected `:` at line 1 column 8"},
        {"{\"cmd\":\"ping\",\"x\":\"\xff\"}", "invalid unicode code point at line 1 column 20"},
        {"{\"cmd\":\"ping\",\"x\":\"a\nb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {nested_ok, Request{Request::Ping{}}},
        {nested_deep, "recursion limit exceeded at line 1 column 145"},
    };
    check_table(cases, velka::common::decode_request);
}

TEST(PipeProtocol, DecodeResponseTable) {
    // The same position rule holds here, with `type` as the tag. An `error` of null equals an
    // absent one, and the state names are case-sensitive. Byte counters take the full unsigned
    // 64-bit range: 18446744073709551615 passes, but one more no longer fits an integer, is read
    // as a floating point number and is refused. 1e2 is refused as well although its value is
    // whole, and -1 is reported as an invalid value, not an invalid type.
    const std::vector<Expect<Response>> cases = {
        {R"({"type":"pong"})", Response{Response::Pong{}}},
        {R"({"type":"pong","message":5})", Response{Response::Pong{}}},
        {R"({"type":"busy"})",
         "unknown variant `busy`, expected one of `pong`, `state`, `error`, `stats` at line 1 "
         "column 14"},
        {"{}", "missing field `type` at line 1 column 2"},
        {R"({"type":"pong","type":"pong"})", "duplicate field `type` at line 1 column 21"},
        {"7",
         "invalid type: integer `7`, expected internally tagged enum Response at line 1 column 1"},
        {R"({"type":"state","state":"idle","error":null})",
         Response{Response::State{ConnState::Idle, std::nullopt}}},
        {R"({"state":"connecting","type":"state"})",
         Response{Response::State{ConnState::Connecting, std::nullopt}}},
        {R"({"type":"state","state":"error","error":"sing-box died"})",
         Response{Response::State{ConnState::Error, "sing-box died"}}},
        {R"({"type":"state","state":"connected","message":"ignored"})",
         Response{Response::State{ConnState::Connected, std::nullopt}}},
        {R"({"type":"state"})", "missing field `state`"},
        {R"({"type":"state","state":"Idle"})",
         "unknown variant `Idle`, expected one of `idle`, `connecting`, `connected`, `error`"},
        {R"({"type":"state","state":1})", "invalid type: integer `1`, expected variant identifier"},
        {R"({"type":"state","state":"idle","error":5})",
         "invalid type: integer `5`, expected a string"},
        {R"({"type":"error"})", "missing field `message`"},
        {R"({"type":"error","error":"x"})", "missing field `message`"},
        {R"({"type":"error","message":"m"})", Response{Response::Error{"m"}}},
        {R"({"type":"stats","tx_bytes":1})", "missing field `rx_bytes`"},
        {R"({"type":"stats","rx_bytes":1})", "missing field `tx_bytes`"},
        {R"({"type":"stats","rx_bytes":18446744073709551615,"tx_bytes":0})",
         Response{Response::Stats{18446744073709551615ULL, 0}}},
        {R"({"type":"stats","rx_bytes":-1,"tx_bytes":0})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"type":"stats","rx_bytes":1.5,"tx_bytes":0})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"type":"stats","rx_bytes":1e2,"tx_bytes":0})",
         "invalid type: floating point `100.0`, expected u64"},
        {R"({"type":"stats","rx_bytes":18446744073709551616,"tx_bytes":0})",
         "invalid type: floating point `18446744073709552000.0`, expected u64"},
        {R"({"type":"stats","rx_bytes":"1","tx_bytes":0})",
         "invalid type: string \"1\", expected u64"},
    };
    check_table(cases, velka::common::decode_response);
}

TEST(PipeProtocol, EncodersWriteOneCompactLine) {
    const std::vector<std::pair<Request, std::string>> requests = {
        {Request{Request::Ping{}}, "{\"cmd\":\"ping\"}\n"},
        {Request{Request::Disconnect{}}, "{\"cmd\":\"disconnect\"}\n"},
        {Request{Request::Status{}}, "{\"cmd\":\"status\"}\n"},
        {Request{Request::Stats{}}, "{\"cmd\":\"stats\"}\n"},
        {Request{Request::Shutdown{}}, "{\"cmd\":\"shutdown\"}\n"},
        {Request{Request::Connect{"{\"a\":\n1}\t\x01", std::nullopt, false}},
         R"({"cmd":"connect","config_json":"{\"a\":\n1}\t\u0001","server_code":null,)"
         R"("kill_switch":false})"
         "\n"},
        {Request{Request::Connect{"{}", "nl-1", true}},
         R"({"cmd":"connect","config_json":"{}","server_code":"nl-1","kill_switch":true})"
         "\n"},
    };
    for (const auto& [request, line] : requests) {
        const auto encoded = velka::common::encode_request(request);
        ASSERT_TRUE(encoded);
        EXPECT_EQ(*encoded, line);
        // Takes off the closing line break so that the search below finds only breaks inside the
        // message, which would split it in two for a reader that works by lines.
        const std::string_view body = std::string_view(*encoded).substr(0, encoded->size() - 1);
        EXPECT_EQ(body.find('\n'), std::string_view::npos);
        EXPECT_EQ(velka::common::decode_request(body).value(), request);
    }

    // Unlike requests, responses are encoded without a closing line break, and a missing `error`
    // is left out instead of being written as null. Text outside ASCII stays as raw UTF-8, with
    // only the line break escaped.
    const std::vector<std::pair<Response, std::string>> responses = {
        {Response{Response::Pong{}}, R"({"type":"pong"})"},
        {Response{Response::State{ConnState::Idle, std::nullopt}},
         R"({"type":"state","state":"idle"})"},
        {Response{Response::State{ConnState::Error, "нет\nсвязи"}},
         R"({"type":"state","state":"error","error":"нет\nсвязи"})"},
        {Response{Response::Error{"bad request: x"}},
         R"({"type":"error","message":"bad request: x"})"},
        {Response{Response::Stats{1, 18446744073709551615ULL}},
         R"({"type":"stats","rx_bytes":1,"tx_bytes":18446744073709551615})"},
    };
    for (const auto& [response, json] : responses) {
        // Text already in the buffer must survive, because encode_response appends to it and
        // doesn't clear it first.
        std::string out = "prefix";
        velka::common::encode_response(response, out);
        EXPECT_EQ(out, "prefix" + json);
        EXPECT_EQ(velka::common::decode_response(json).value(), response);
    }
}

// A configuration sent in pieces must be the same line: every cut, next to escapes, well-formed
// and ill-formed UTF-8 alike.
TEST(PipeProtocol, PiecesMakeTheWholeLine) {
    // The third text has stray continuation bytes and sequences cut short after two bytes, and the
    // fourth has 40 lead bytes with nothing to complete them, followed by quotes that need
    // escaping. What such bytes turn into isn't fixed here, only that the pieces and the whole
    // line agree on it.
    const std::string texts[] = {
        "{\"a\":\"b\\c\"}\n\t\x01",
        "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC",
        "lone \x80\xBF cut \xE2\x82 end \xF0\x9F",
        std::string(40, '\xC3') + "x" + std::string(3, '"'),
        "",
    };
    for (const std::string& text : texts) {
        const Request request{Request::Connect{text, "p1", true}};
        const std::string whole = velka::common::encode_request(request).value();
        // Size 1 cuts inside every multi-byte character, and the odd sizes shift the cuts against
        // characters of two, three and four bytes. 64 is longer than the longest text, 44 bytes,
        // so it covers a configuration that needs no cutting.
        for (const std::size_t piece : {1, 2, 3, 5, 7, 64}) {
            std::string joined;
            int calls = 0;
            ASSERT_TRUE(velka::common::write_request(request, piece, [&](std::string_view part) {
                joined += part;
                ++calls;
                return true;
            }));
            EXPECT_EQ(joined, whole) << "piece " << piece;
            // Without this check, a version that passed the whole line to the sink at once would
            // pass too. The exact number of calls is left open.
            if (text.size() > piece) {
                EXPECT_GT(calls, 1) << "piece " << piece;
            }
        }
    }
}

TEST(PipeProtocol, ASinkThatFailsStopsThePieces) {
    // 100 bytes in pieces of 10 would take many calls, so a count of 1 proves that nothing more is
    // offered after the first refusal. The sink's false must also come back as the result, so the
    // caller learns that the request was not sent in full.
    const Request request{Request::Connect{std::string(100, 'x'), std::nullopt, false}};
    int calls = 0;
    EXPECT_FALSE(velka::common::write_request(request, 10, [&](std::string_view) {
        ++calls;
        return false;
    }));
    EXPECT_EQ(calls, 1);
}

}  // namespace
