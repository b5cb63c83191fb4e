/*
 * Tests the JSON reader and writer, the mapping between JSON objects and C++ records, and the
 * UTF-8 helpers beneath them. The structs at the top describe themselves through `json_name` and
 * `json_fields`, and the decode and encode templates work from those descriptions. Most tests are
 * tables: an input goes through decode, parse_value or a Writer, and the result or the full error
 * text is compared. Error positions are part of the expected text, so a change in when the reader
 * notices a fault shows up here even if the wording stays the same.
 */
#include "velka/common/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "velka/common/utf8.hpp"

namespace json = velka::common::json;

namespace {

// Both keys are required, since neither member is optional nor marked as defaulted. Nested in
// Sample, it shows that a missing key inside an inner record is reported at the inner closing
// brace.
struct Pins {
    std::string host;
    std::vector<std::string> spki;
    static constexpr std::string_view json_name = "Pins";
    static constexpr auto json_fields =
        std::make_tuple(json::field("host", &Pins::host), json::field("spki", &Pins::spki));
    bool operator==(const Pins&) const = default;
};

// One record that mixes the presence rules. `code` must be present, optional members may be absent
// or null, and defaulted ones may be absent but not null: `"count":null` is an error. `expire`
// also accepts two other key names, which count as the same field when duplicates are looked for.
struct Sample {
    std::string code;
    std::optional<std::string> note;
    // A default other than zero lets PresenceRules tell a kept default from a value that was
    // merely zeroed.
    std::int64_t count = 7;
    std::vector<std::uint32_t> ports;
    std::optional<std::string> expire;
    bool flag = false;
    double ratio = 0.0;
    std::optional<Pins> pins;
    static constexpr std::string_view json_name = "Sample";
    static constexpr auto json_fields = std::make_tuple(
        json::field("code", &Sample::code), json::field("note", &Sample::note),
        json::field("count", &Sample::count, json::defaulted),
        json::field("ports", &Sample::ports, json::defaulted),
        json::field("expire", &Sample::expire, json::optional, {"expireAt", "expiresAt"}),
        json::field("flag", &Sample::flag, json::defaulted),
        json::field("ratio", &Sample::ratio, json::defaulted), json::field("pins", &Sample::pins));
    bool operator==(const Sample&) const = default;
};

// A required optional key: must be present, may be null.
struct MustName {
    std::optional<std::string> name;
    static constexpr std::string_view json_name = "MustName";
    static constexpr auto json_fields =
        std::make_tuple(json::field("name", &MustName::name, json::required));
};

// One member for each number type under test. All are defaulted, so a case can give a single key
// and leave the rest out.
struct Widths {
    std::uint16_t a = 0;
    std::uint32_t b = 0;
    std::uint64_t c = 0;
    std::int64_t d = 0;
    double f = 0.0;
    static constexpr std::string_view json_name = "Widths";
    static constexpr auto json_fields =
        std::make_tuple(json::field("a", &Widths::a, json::defaulted),
                        json::field("b", &Widths::b, json::defaulted),
                        json::field("c", &Widths::c, json::defaulted),
                        json::field("d", &Widths::d, json::defaulted),
                        json::field("f", &Widths::f, json::defaulted));
};

// Sets the two ways of holding arbitrary JSON side by side: Value is a parsed tree, which is
// subject to the nesting limit, while Raw keeps the source text of the value.
struct Holder {
    json::Value any;
    json::Raw raw;
    static constexpr std::string_view json_name = "Holder";
    static constexpr auto json_fields =
        std::make_tuple(json::field("any", &Holder::any, json::defaulted),
                        json::field("raw", &Holder::raw, json::defaulted));
};

// A wire record with a snake_case form: keys derived, one renamed, one left out, one nested.
struct Account {
    std::optional<std::string> expires_at;
    std::int64_t shm_user_id = 0;
    std::string kind;
    bool internal = false;
    std::vector<Pins> pin_sets;
    json::Value extra_data;
    static constexpr std::string_view json_name = "Account";
    // The snake_case key normally comes from the declared key, as in `shmUserId` to `shm_user_id`.
    // The snake() calls replace that derived key or drop the field, and they affect only the
    // snake_case output, not the declared form or decoding.
    static constexpr auto json_fields = std::make_tuple(
        json::field("expiresAt", &Account::expires_at),
        json::field("shmUserId", &Account::shm_user_id, json::defaulted),
        json::field("type", &Account::kind, json::defaulted).snake("kind"),
        json::field("internal", &Account::internal, json::defaulted).snake(json::omit),
        json::field("pinSets", &Account::pin_sets, json::defaulted),
        json::field("extraData", &Account::extra_data, json::defaulted));
};

// A request body whose optional keys are sent only when given, beside one sent as null.
struct Body {
    // The keys that can be left out stand first and last, so the tests see whether commas come out
    // right when the object's first or final member is skipped.
    std::optional<std::string> first_key;
    std::string middle;
    std::optional<std::string> null_kept;
    std::optional<std::int64_t> last_key;
    bool operator==(const Body&) const = default;
    static constexpr std::string_view json_name = "Body";
    static constexpr auto json_fields =
        std::make_tuple(json::field("firstKey", &Body::first_key).omit_when_absent(),
                        json::field("middle", &Body::middle, json::defaulted),
                        json::field("nullKept", &Body::null_kept),
                        json::field("lastKey", &Body::last_key).omit_when_absent());
};

// Every field left out when absent: an object with nothing given is empty.
struct Sparse {
    std::optional<std::string> a;
    std::optional<std::int64_t> b;
    static constexpr std::string_view json_name = "Sparse";
    static constexpr auto json_fields =
        std::make_tuple(json::field("a", &Sparse::a).omit_when_absent(),
                        json::field("b", &Sparse::b).omit_when_absent());
};

enum class Color { Red, Blue };

}  // namespace

// The unnamed namespace is closed around this specialization because a template may be specialized
// only in a namespace that encloses it, and the unnamed one does not enclose velka::common::json.
template <>
struct json::EnumNames<Color> {
    static constexpr std::array<std::pair<Color, std::string_view>, 2> values{
        {{Color::Red, "red"}, {Color::Blue, "blue"}}};
};

namespace {

// Turns a result into one comparable string. An input that unexpectedly decodes gives "<decoded>",
// so the comparison fails with a readable message and error() is not called on a result that holds
// a value.
std::string error_of(const auto& result) {
    return result ? std::string("<decoded>") : result.error().message;
}

TEST(JsonReader, SyntaxErrorsCarryMessageAndPosition) {
    struct Case {
        std::string input;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"\xEF\xBB\xBF{\"code\":\"x\"}", "expected value at line 1 column 1"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"code")", "EOF while parsing an object at line 1 column 7"},
        {R"({"code" "x"})", "expected `:` at line 1 column 9"},
        {R"({"code":"x" "y"})", "expected `,` or `}` at line 1 column 13"},
        {R"({"code":"x",})", "trailing comma at line 1 column 13"},
        {R"({"code":"x",)", "EOF while parsing a value at line 1 column 12"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {R"({"code":"x"} x)", "trailing characters at line 1 column 14"},
        {R"({"code":"x"}{})", "trailing characters at line 1 column 13"},
        {R"({"code":"a\qb"})", "invalid escape at line 1 column 12"},
        {"{\"code\":\"a\x01\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        {R"({"code":"\ud800"})", "unexpected end of hex escape at line 1 column 16"},
        {R"({"code":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 15"},
        {R"({"code":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 21"},
        {R"({"code":"\u12"})", "invalid escape at line 1 column 15"},
        {R"({"code":"\u12)", "EOF while parsing a string at line 1 column 13"},
        {R"({"code":"abc)", "EOF while parsing a string at line 1 column 12"},
        {"{\"code\":\"\xff\"}", "invalid unicode code point at line 1 column 10"},
        {"{\"code\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 10"},
        {R"({"code":"x","count":01})", "invalid number at line 1 column 22"},
        {R"({"code":"x","count":-})", "invalid number at line 1 column 22"},
        {R"({"code":"x","ratio":1.})", "invalid number at line 1 column 23"},
        {R"({"code":"x","ratio":1.)", "EOF while parsing a value at line 1 column 22"},
        {R"({"code":"x","ratio":1e})", "invalid number at line 1 column 23"},
        {R"({"code":"x","ratio":1e400})", "number out of range at line 1 column 25"},
        {R"({"code":"x","flag":tru})", "expected ident at line 1 column 23"},
        {R"({"code":"x","flag":nul)", "EOF while parsing a value at line 1 column 22"},
        {R"({"code":"x","ports":[1,]})", "trailing comma at line 1 column 24"},
        {R"({"code":"x","ports":[1 2]})", "expected `,` or `]` at line 1 column 24"},
        {R"({"code":"x","ports":[1)", "EOF while parsing a list at line 1 column 22"},
        {R"({"code":"x","ports":[)", "EOF while parsing a list at line 1 column 21"},
        // Skipped values must be well-formed too.
        {R"({"code":"x","other":[1,]})", "trailing comma at line 1 column 24"},
        {R"({"code":"x","other":{"a" 1}})", "expected `:` at line 1 column 26"},
        {R"({"code":"x","other":[})", "expected value at line 1 column 22"},
        {R"({"code":"x","other":+1})", "expected value at line 1 column 21"},
        {R"({"code":"x","other":{"a":1)", "EOF while parsing an object at line 1 column 26"},
        {R"({"code":"x","other":"\q"})", "invalid escape at line 1 column 23"},
        {"{\"code\":\"x\",\n\"other\":\n[1 2]}", "expected `,` or `]` at line 3 column 4"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(json::decode<Sample>(c.input)), c.message) << c.input;
    }
}

TEST(JsonReader, RecordRulesErrors) {
    struct Case {
        std::string input;
        std::string message;
    };
    // Scalars of the wrong type are reported at their last byte, so `null` in `{"code":null}`
    // gives 12. Arrays and objects are reported just before their opening bracket, which is why
    // `[]` at the top gives column 0. A duplicate is noticed once the colon is in sight but before
    // the value is read: `"code" :1` reports the duplicate, not the wrong type, and the blank
    // moves the column from 18 to 19. Aliases are reported under the field's main name.
    const std::vector<Case> cases = {
        {"{}", "missing field `code` at line 1 column 2"},
        {R"({"note":"n"} )", "missing field `code` at line 1 column 12"},
        {R"({"code":"a","code":"b"})", "duplicate field `code` at line 1 column 18"},
        {R"({"code":"a","code" :1})", "duplicate field `code` at line 1 column 19"},
        {"{\"code\":\"a\",\n\"code\":\"b\"}", "duplicate field `code` at line 2 column 6"},
        {R"({"code":"a","expireAt":"x","expiresAt":"y"})",
         "duplicate field `expire` at line 1 column 38"},
        {R"({"code":"a","expire":"x","expireAt":"y"})",
         "duplicate field `expire` at line 1 column 35"},
        {R"({"code":null})", "invalid type: null, expected a string at line 1 column 12"},
        {R"({"code":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"code":true})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
        {R"({"code":["x"]})", "invalid type: sequence, expected a string at line 1 column 8"},
        {R"({"code":"x","count":"5"})",
         "invalid type: string \"5\", expected i64 at line 1 column 23"},
        {R"({"code":"x","count":1.0})",
         "invalid type: floating point `1.0`, expected i64 at line 1 column 23"},
        {R"({"code":"x","count":1e3})",
         "invalid type: floating point `1000.0`, expected i64 at line 1 column 23"},
        {R"({"code":"x","count":-0})",
         "invalid type: floating point `-0.0`, expected i64 at line 1 column 22"},
        {R"({"code":"x","count":null})", "invalid type: null, expected i64 at line 1 column 24"},
        {R"({"code":"x","ports":null})",
         "invalid type: null, expected a sequence at line 1 column 24"},
        {R"({"code":"x","ports":{}})",
         "invalid type: map, expected a sequence at line 1 column 20"},
        {R"({"code":"x","ports":[1,-2]})",
         "invalid value: integer `-2`, expected u32 at line 1 column 25"},
        {R"({"code":"x","flag":1})",
         "invalid type: integer `1`, expected a boolean at line 1 column 20"},
        {R"({"code":"x","flag":null})",
         "invalid type: null, expected a boolean at line 1 column 23"},
        {R"({"code":"x","ratio":"1"})",
         "invalid type: string \"1\", expected f64 at line 1 column 23"},
        {R"({"code":"x","pins":{}})", "missing field `host` at line 1 column 21"},
        {R"({"code":"x","pins":{"host":"h","spki":[1]}})",
         "invalid type: integer `1`, expected a string at line 1 column 40"},
        {R"({"code":"x","pins":[]})",
         "invalid type: sequence, expected struct Pins at line 1 column 19"},
        {"[]", "invalid type: sequence, expected struct Sample at line 1 column 0"},
        {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
        {"null", "invalid type: null, expected struct Sample at line 1 column 4"},
        {"off", "expected value at line 1 column 1"},
        {"12", "invalid type: integer `12`, expected struct Sample at line 1 column 2"},
        {"-1.5", "invalid type: floating point `-1.5`, expected struct Sample at line 1 column 4"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(json::decode<Sample>(c.input)), c.message) << c.input;
    }
}

TEST(JsonReader, PresenceRules) {
    // Only the one mandatory key is given, so everything else must come from the record itself.
    auto minimal = json::decode<Sample>(R"({"code":"c"})");
    ASSERT_TRUE(minimal) << minimal.error().message;
    EXPECT_EQ(minimal->code, "c");
    EXPECT_FALSE(minimal->note);
    EXPECT_EQ(minimal->count, 7) << "an absent defaulted key keeps the record's default";
    EXPECT_TRUE(minimal->ports.empty());
    EXPECT_FALSE(minimal->pins);

    // For an optional member, null means the same as leaving the key out.
    auto nulls = json::decode<Sample>(R"({"code":"c","note":null,"expire":null,"pins":null})");
    ASSERT_TRUE(nulls) << nulls.error().message;
    EXPECT_FALSE(nulls->note);
    EXPECT_FALSE(nulls->expire);

    auto full = json::decode<Sample>(
        R"( {"cod\u0065":"c","note":"n","count":-9223372036854775808,"ports":[],"expiresAt":"e",)"
        R"("flag":true,"ratio":1,"pins":{"host":"h","spki":["a","b"]},"extra":{"x":[1,{"y":null}]}} )"
        "\r\n\t");
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->code, "c");
    EXPECT_EQ(full->note, "n");
    EXPECT_EQ(full->count, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(full->expire, "e");
    EXPECT_TRUE(full->flag);
    EXPECT_EQ(full->ratio, 1.0);
    EXPECT_EQ(full->pins, (Pins{"h", {"a", "b"}}));

    // Marking an optional member as required makes absence an error but still lets null through,
    // so a sender must state that there is no value.
    EXPECT_EQ(error_of(json::decode<MustName>("{}")), "missing field `name` at line 1 column 2");
    auto named_null = json::decode<MustName>(R"({"name":null})");
    ASSERT_TRUE(named_null);
    EXPECT_FALSE(named_null->name);
}

TEST(JsonReader, IntegerWidthsAndFloats) {
    struct Case {
        std::string input;
        std::string message;  // empty: decodes
    };
    // Each limit is tried on both sides. An integer that fits 64 bits but not the member is an
    // "invalid value", whereas one that fits neither i64 nor u64 has already become floating point
    // and is an "invalid type". So 9223372036854775808 is still an integer, since u64 can hold it,
    // but 18446744073709551616 is not. For doubles, 1e-400 quietly becomes zero while -1e400 is
    // refused.
    const std::vector<Case> cases = {
        {R"({"a":65535})", ""},
        {R"({"a":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 10"},
        {R"({"a":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 7"},
        {R"({"b":4294967295})", ""},
        {R"({"b":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
        {R"({"c":18446744073709551615})", ""},
        {R"({"c":18446744073709551616})",
         "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 25"},
        {R"({"c":1e3})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 8"},
        {R"({"d":-9223372036854775808})", ""},
        {R"({"d":9223372036854775807})", ""},
        {R"({"d":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24"},
        {R"({"d":-9223372036854775809})",
         "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 column 25"},
        {R"({"f":1})", ""},
        {R"({"f":-1})", ""},
        {R"({"f":1.5e-7})", ""},
        {R"({"f":1e-400})", ""},
        {R"({"f":-1e400})", "number out of range at line 1 column 11"},
        {R"({"f":123456789012345678901234567890})", ""},
    };
    for (const Case& c : cases) {
        // An empty message is mapped to the text error_of gives on success, which lets accepted
        // and refused inputs share one table.
        EXPECT_EQ(c.message.empty() ? "<decoded>" : c.message,
                  error_of(json::decode<Widths>(c.input)))
            << c.input;
    }
    // The table shows only that these inputs decode, so the values are checked here. The largest
    // u64 would round up to 2^64 if it passed through a double on its way.
    EXPECT_EQ(json::decode<Widths>(R"({"c":18446744073709551615})")->c,
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(json::decode<Widths>(R"({"f":1.5e-7})")->f, 1.5e-7);
    EXPECT_EQ(json::decode<Widths>(R"({"f":0.1})")->f, 0.1);
    EXPECT_EQ(json::decode<Widths>(R"({"f":-1})")->f, -1.0);
    EXPECT_EQ(json::decode<Widths>(R"({"f":1e-400})")->f, 0.0);
    EXPECT_EQ(json::decode<Widths>(R"({"f":123456789012345678901234567890})")->f,
              1.2345678901234568e29);
}

TEST(JsonWriter, FloatsUseShortestRoundTripForm) {
    // Whole values keep `.0`, so the text still reads as floating point. The pairs around the
    // limits fix where the notation changes: 1e-5 is written out but 1.5e-7 is not, and
    // 9999999999999998.0 is written out but 1e16 is not. Infinity and NaN have no JSON form and
    // become null.
    const std::vector<std::pair<double, std::string>> cases = {
        {5.0, "5.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.30000000000000004, "0.30000000000000004"},
        {1e-5, "0.00001"},
        {1.5e-7, "1.5e-7"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {1.2345678901234568e17, "1.2345678901234568e17"},
        {1e300, "1e300"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
    };
    for (const auto& [value, text] : cases) {
        json::Writer w;
        w.f64(value);
        EXPECT_EQ(w.take(), text) << value;
        // null does not tell which value it replaced, so only finite numbers can be read back and
        // compared.
        if (std::isfinite(value)) {
            EXPECT_EQ(json::decode<double>(text).value(), value) << text;
        }
    }
}

TEST(JsonWriter, StringsAreEscapedAndMended) {
    // Only quotes, backslashes and control characters below 0x20 are escaped; the slash, 0x7F and
    // valid UTF-8 pass through. A sequence that is merely cut short becomes one U+FFFD, as with E2
    // 82, but the surrogate ED A0 80 becomes three because ED may not be followed by A0. The
    // explicit length 4 keeps the leading NUL, and splitting the literal after `\xff` stops `b`
    // from being taken as another hex digit.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a\"b\\c/", R"("a\"b\\c/")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"é€😀", "\"é€😀\""},
        {"a\xff"
         "b",
         "\"a\xEF\xBF\xBD"
         "b\""},
        {"\xe2\x82", "\"\xEF\xBF\xBD\""},
        {"\xf0\x9f\x98x", "\"\xEF\xBF\xBDx\""},
        {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xc0\xaf", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xe1\x80\xe2\x82\xac", "\"\xEF\xBF\xBD€\""},
    };
    for (const auto& [text, expected] : cases) {
        json::Writer w;
        w.string(text);
        const std::string out = w.take();
        EXPECT_EQ(out, expected);
        EXPECT_TRUE(velka::common::utf8_is_valid(out));
        // Line breaks are escaped inside strings, so a written string stays on one line.
        EXPECT_EQ(out.find('\n'), std::string::npos);
    }
}

TEST(JsonReader, StringEscapesDecode) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "Aé€"},
        {R"("\ud83d\ude00")", "😀"},
        {R"("\u0000")", std::string(1, '\0')},
        {"\"é\x7f\"", "é\x7f"},
    };
    for (const auto& [input, expected] : cases) {
        auto s = json::decode<std::string>(input);
        ASSERT_TRUE(s) << input << ": " << s.error().message;
        EXPECT_EQ(*s, expected);
        // And back: what the writer makes reads as the same text.
        EXPECT_EQ(json::decode<std::string>(json::encode(*s)).value(), expected);
    }
}

TEST(JsonRecord, EncodesInDeclarationOrder) {
    Sample s;
    // Fields left alone are still written: `count` as its default 7 and the empty optionals as
    // null. `ratio` is set from an integer but is a double, hence 5.0.
    s.code = "line\nbreak";
    s.ports = {1, 2};
    s.ratio = 5;
    s.pins = Pins{"h", {"k"}};
    const std::string text = json::encode(s);
    EXPECT_EQ(text, R"({"code":"line\nbreak","note":null,"count":7,"ports":[1,2],"expire":null,)"
                    R"("flag":false,"ratio":5.0,"pins":{"host":"h","spki":["k"]}})");
    EXPECT_EQ(json::decode<Sample>(text).value(), s);
}

TEST(JsonRecord, SnakeCaseFormOfARecord) {
    // The keys stand in declaration order and without blanks, because the same text is later
    // expected back from encode byte for byte.
    const std::string wire = R"({"expiresAt":"e","shmUserId":-1,"type":"vless","internal":true,)"
                             R"("pinSets":[{"host":"h","spki":[]}],"extraData":{"someKey":1}})";
    auto account = json::decode<Account>(wire);
    ASSERT_TRUE(account) << account.error().message;
    // The declared form is untouched, and the snake_case names and renames are not read.
    EXPECT_EQ(json::encode(*account), wire);
    // A snake_case key counts as unknown when reading, so it is skipped and the member keeps its
    // default of 0 instead of becoming 5.
    EXPECT_EQ(json::decode<Account>(R"({"shm_user_id":5,"kind":"x"})").value().shm_user_id, 0);

    // Keys derived or renamed, a field left out, nested records in the same style, and generic
    // values and keys written by hand kept as they are.
    const std::string snake =
        R"({"expires_at":"e","shm_user_id":-1,"kind":"vless","pin_sets":[{"host":"h","spki":[]}],)"
        R"("extra_data":{"someKey":1}})";
    // `internal` is gone and `type` has become `kind`, but `someKey` inside `extra_data` stays,
    // since it is data and not a declared field.
    EXPECT_EQ(json::encode(json::SnakeCase{*account}), snake);
    EXPECT_EQ(json::encode(json::SnakeCase{std::vector<Account>{*account, Account{}}}),
              "[" + snake +
                  R"(,{"expires_at":null,"shm_user_id":0,"kind":"","pin_sets":[],)"
                  R"("extra_data":null}])");
    EXPECT_EQ(json::encode(json::SnakeCase{std::optional<Account>{}}), "null");

    // The style ends with the value that set it.
    json::Writer w;
    // Both forms go through the same Writer. If the style stayed set after the first element, the
    // second would come out in snake_case as well.
    w.begin_array();
    json::write(w, json::SnakeCase{*account});
    json::write(w, *account);
    w.end_array();
    EXPECT_EQ(w.take(), "[" + snake + "," + wire + "]");
}

TEST(JsonRecord, FieldsLeftOutWhenAbsent) {
    struct Case {
        Body body;
        std::string_view text;
        std::string_view snake;
    };
    // What counts is whether a value was given, not whether it is empty: the last case sends ""
    // and 0 and must see both written. `nullKept` lacks omit_when_absent and so appears as null
    // whenever it has no value.
    const Case cases[] = {
        {{std::nullopt, "m", std::nullopt, std::nullopt},
         R"({"middle":"m","nullKept":null})",
         R"({"middle":"m","null_kept":null})"},
        {{"f", "", std::nullopt, std::nullopt},
         R"({"firstKey":"f","middle":"","nullKept":null})",
         R"({"first_key":"f","middle":"","null_kept":null})"},
        {{std::nullopt, "", "n", -3},
         R"({"middle":"","nullKept":"n","lastKey":-3})",
         R"({"middle":"","null_kept":"n","last_key":-3})"},
        {{"", "m", "", 0},
         R"({"firstKey":"","middle":"m","nullKept":"","lastKey":0})",
         R"({"first_key":"","middle":"m","null_kept":"","last_key":0})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json::encode(c.body), c.text);
        EXPECT_EQ(json::encode(json::SnakeCase{c.body}), c.snake);
        // Left out or null, an absent key reads back as no value.
        EXPECT_EQ(json::decode<Body>(c.text).value(), c.body) << c.text;
    }
    // The reader also takes an explicit null for keys the writer would have left out.
    EXPECT_EQ(json::decode<Body>(R"({"firstKey":null,"lastKey":null})").value(), Body{});
    // With nothing given the result must be a bare `{}`, and with only the second field given
    // there must be no comma before it.
    EXPECT_EQ(json::encode(std::vector<Sparse>{{}, {"x", std::nullopt}, {std::nullopt, 2}}),
              R"([{},{"a":"x"},{"b":2}])");
}

TEST(JsonReader, NestingLimitCountsReadValuesOnly) {
    // Gives depth opening brackets and as many closing ones, so nest(2) is `[[]]`.
    auto nest = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(json::parse_value(nest(127)));
    // The limit strikes at the 128th opening bracket, before anything beyond it is read, which
    // makes the column equal to the depth.
    EXPECT_EQ(error_of(json::parse_value(nest(128))),
              "recursion limit exceeded at line 1 column 128");
    // The record is level one.
    EXPECT_TRUE(json::decode<Holder>(R"({"any":)" + nest(126) + "}"));
    // The seven bytes of `{"any":` come first and the object takes one level, so the 127th bracket
    // is level 128, at column 7 + 127 = 134.
    EXPECT_EQ(error_of(json::decode<Holder>(R"({"any":)" + nest(127) + "}")),
              "recursion limit exceeded at line 1 column 134");
    // Skipped and raw values have no depth limit and use no recursion.
    const std::string deep = nest(100000);
    EXPECT_TRUE(json::decode<Holder>(R"({"other":)" + deep + "}"));
    auto raw = json::decode<Holder>(R"({"raw":)" + deep + "}");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->raw.text, deep);
    std::string objects;
    // The same check for objects, whose skipping has to deal with keys and colons at each level as
    // well as brackets.
    for (int i = 0; i < 50000; ++i) objects += R"({"a":)";
    objects += "1" + std::string(50000, '}');
    EXPECT_TRUE(json::decode<Holder>(R"({"other":)" + objects + "}"));
}

TEST(JsonValue, ParsesWritesAndSortsKeys) {
    auto v = json::parse_value(R"({"b":1,"a":[true,null,-1,1.5,"s"],"b":2,"c":{"z":0,"y":0}})");
    ASSERT_TRUE(v) << v.error().message;
    // A repeated key takes the last value but keeps its first place, so `b` is 2 and still comes
    // before `a`.
    EXPECT_EQ(json::to_string(*v), R"({"b":2,"a":[true,null,-1,1.5,"s"],"c":{"z":0,"y":0}})");
    // Sorting reaches into nested objects, turning `z`, `y` into `y`, `z`, but leaves array
    // elements in their order.
    EXPECT_EQ(json::to_string(*v, json::KeyOrder::Ascending),
              R"({"a":[true,null,-1,1.5,"s"],"b":2,"c":{"y":0,"z":0}})");
    ASSERT_NE(v->find("b"), nullptr);
    // Value tells integer kinds apart when built, so the expected number is spelled as unsigned,
    // the kind used here for an integer without a minus sign.
    EXPECT_EQ(*v->find("b"), json::Value(std::uint64_t{2}));
    EXPECT_EQ(v->find("missing"), nullptr);

    // A Value starts as null; the first set turns it into an object.
    json::Value body;
    body.set("url", "https://x/y");
    body.set("file_id", std::int64_t{-3});
    body.set("file_name", nullptr);
    EXPECT_EQ(json::to_string(body, json::KeyOrder::Ascending),
              R"({"file_id":-3,"file_name":null,"url":"https://x/y"})");
}

TEST(JsonRecord, RawAndValueFieldsKeepTheirContent) {
    auto h = json::decode<Holder>(R"({"raw": [1, {"a":"\u0041"}] ,"any":{"k":[1.0]}})");
    ASSERT_TRUE(h) << h.error().message;
    EXPECT_EQ(h->raw.text, R"([1, {"a":"\u0041"}])");
    // `any` comes first because it is declared first, whatever the order in the input. Its 1.0
    // does not shrink to 1, and the raw text goes out unchanged with its inner blank.
    EXPECT_EQ(json::encode(*h), R"({"any":{"k":[1.0]},"raw":[1, {"a":"\u0041"}]})");
    // A Raw that was never filled is written as null, so the object remains valid JSON.
    EXPECT_EQ(json::encode(Holder{}), R"({"any":null,"raw":null})");
}

TEST(JsonRecord, EnumsAndListsOfRecords) {
    auto colors = json::decode<std::vector<Color>>(R"(["red","blue"])");
    ASSERT_TRUE(colors);
    EXPECT_EQ(*colors, (std::vector<Color>{Color::Red, Color::Blue}));
    EXPECT_EQ(json::encode(*colors), R"(["red","blue"])");
    // The message lists the accepted names in the order of the EnumNames table, so reordering that
    // table changes this text.
    EXPECT_EQ(error_of(json::decode<std::vector<Color>>(R"(["pink"])")),
              "unknown variant `pink`, expected one of `red`, `blue` at line 1 column 7");

    // std::vector<bool> packs its elements and has no real bool references, so a decoder cannot
    // fill them in place as it can with other element types.
    EXPECT_EQ(json::decode<std::vector<bool>>("[true,false]").value(),
              (std::vector<bool>{true, false}));

    auto list =
        json::decode<std::vector<Pins>>(R"([{"host":"a","spki":[]},{"host":"b","spki":["x"]}])");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 2u);
    // A single object is not accepted as a list of one.
    EXPECT_EQ(error_of(json::decode<std::vector<Pins>>(R"({"host":"a","spki":[]})")),
              "invalid type: map, expected a sequence at line 1 column 0");
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedSubpart) {
    const std::string r = "\xEF\xBF\xBD";
    // The count of replacements follows the point of failure. F4 90 fails at its second byte, so
    // F4 and the three bytes after it are replaced one by one. F0 9F 98 is a good start cut off by
    // E2, so it becomes a single U+FFFD and the euro sign after it survives.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"é€😀", "é€😀"},
        {"\x80", r},
        {"a\xc3", "a" + r},
        {"\xf4\x90\x80\x80", r + r + r + r},
        {"\xf0\x9f\x98\xe2\x82\xac", r + "€"},
        {"\xe0\x80\xaf", r + r + r},
        {"\xf5x", r + "x"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(velka::common::utf8_lossy(in), out);
        // Text is valid exactly when the lossy conversion leaves it unchanged, which ties the two
        // functions together for each case.
        EXPECT_EQ(velka::common::utf8_is_valid(in), in == out);
    }
}

TEST(Utf8, AppendEncodesEachLengthUpToItsLastScalar) {
    // The first and last code points of the one-, two- and four-byte forms are here, with the
    // lowest three-byte one, so a wrong comparison at 0x80, 0x800 or 0x10000 would be noticed.
    const std::vector<std::pair<char32_t, std::string>> cases = {
        {U'\0', std::string(1, '\0')},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFD, "\xEF\xBF\xBD"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& [cp, bytes] : cases) {
        // The string starts non-empty to show that the bytes are added after existing text and do
        // not replace it.
        std::string out = "x";
        velka::common::append_utf8(out, cp);
        // The cast is needed because C++20 deletes the output of char32_t to a narrow stream.
        EXPECT_EQ(out, "x" + bytes) << static_cast<std::uint32_t>(cp);
    }
}

}  // namespace
