/*
 * Checks how a JSON object of arguments is judged against a command's declared argument list, down
 * to the exact text of a refusal. The JSON is parsed first, then extract_args sets it against an
 * entry, either one from the real table or one built by hand, and gives typed values or an error
 * string. One test compares the texts, another reads accepted values back through the typed
 * getters, and the last looks names up in the table. No command body runs here, so the hand-built
 * entry can leave its body null.
 */
#include <gtest/gtest.h>

#include "velka/common/json_value.hpp"
#include "velka/core/command_table.hpp"
#include "velka/core/commands.hpp"

namespace velka::core {
namespace {

// The reference comes out of the table's own lookup, so callers keep the table in a local for as
// long as they use the entry.
const CommandEntry& entry(const CommandTable& table, std::string_view name) {
    const CommandEntry* e = table.find(name);
    if (!e) ADD_FAILURE() << "no entry " << name;
    return *e;
}

// One entry with an argument of every type, for the cases no real command covers.
CommandEntry probe_entry() {
    // The order of this list matters, as the probe cases expect the first bad key to be named:
    // `{"s":5}` is refused for `s` although b, i, u and f are missing as well.
    return {"probe",
            CommandThread::Main,
            {{"s", ArgType::String},
             {"b", ArgType::Boolean},
             {"i", ArgType::I64},
             {"u", ArgType::U32},
             {"f", ArgType::F64}},
            nullptr};
}

// Folds both outcomes into one string, "<ok>" or the error text, so that a row needs a single
// expected value. Rows must hold valid JSON, because what is tested starts after the parse.
std::string extract_error(const CommandEntry& e, std::string_view args_json) {
    auto value = common::json::parse_value(args_json);
    EXPECT_TRUE(value.has_value()) << args_json;
    auto args = extract_args(e, *value);
    return args ? std::string("<ok>") : args.error();
}

TEST(CommandArgsTest, ErrorTexts) {
    const CommandTable table = build_command_table();
    const CommandEntry& save = entry(table, "save_settings");
    const CommandEntry probe = probe_entry();
    // Only the members, without braces; the row that uses them adds the braces.
    const std::string ok = R"("s":"x","b":true,"i":1,"u":1,"f":1.5)";
    struct Case {
        const CommandEntry* e;
        std::string args;
        std::string expected;
    };
    // The texts keep two refusals apart. `invalid type` is a wrong kind of JSON value, such as a
    // string or 1400.5 for a u32. `invalid value` is an integer out of range: 4294967296 is
    // refused for a u32 while 4294967295 passes, and 9223372036854775808 is refused for an i64
    // while -9223372036854775808 passes. An f64 takes the integer -3, but an i64 does not take
    // 1e3, which is reported as `1000.0`. A null is accepted for wgKeepalive and refused for
    // killSwitch.
    const Case cases[] = {
        {&save, "{}",
         "invalid args `killSwitch` for command `save_settings`: command save_settings missing "
         "required key killSwitch"},
        // The first failing key in the entry's order wins.
        {&save, R"({"wgMtu":-1})",
         "invalid args `killSwitch` for command `save_settings`: command save_settings missing "
         "required key killSwitch"},
        {&save, R"({"killSwitch":null})",
         "invalid args `killSwitch` for command `save_settings`: invalid type: null, expected a "
         "boolean"},
        {&save, R"({"killSwitch":"true"})",
         "invalid args `killSwitch` for command `save_settings`: invalid type: string \"true\", "
         "expected a boolean"},
        {&save, R"({"killSwitch":true,"wgMtu":-1})",
         "invalid args `wgMtu` for command `save_settings`: invalid value: integer `-1`, expected "
         "u32"},
        {&save, R"({"killSwitch":true,"wgMtu":4294967296})",
         "invalid args `wgMtu` for command `save_settings`: invalid value: integer `4294967296`, "
         "expected u32"},
        {&save, R"({"killSwitch":true,"wgMtu":1400.5})",
         "invalid args `wgMtu` for command `save_settings`: invalid type: floating point "
         "`1400.5`, expected u32"},
        {&save, R"({"killSwitch":true,"wgKeepalive":"25"})",
         "invalid args `wgKeepalive` for command `save_settings`: invalid type: string \"25\", "
         "expected u32"},
        {&save, R"({"killSwitch":true,"wgMtu":4294967295,"wgKeepalive":null})", "<ok>"},
        // Keys are matched exactly: another case is an absent key; unknown keys are ignored.
        {&save, R"({"kill_switch":true})",
         "invalid args `killSwitch` for command `save_settings`: command save_settings missing "
         "required key killSwitch"},
        {&save, R"({"killSwitch":false,"wg_mtu":"x","other":[1]})", "<ok>"},
        {&probe, "{" + ok + "}", "<ok>"},
        {&probe, R"({"s":{},"b":true})",
         "invalid args `s` for command `probe`: invalid type: map, expected a string"},
        {&probe, R"({"s":[1],"b":true})",
         "invalid args `s` for command `probe`: invalid type: sequence, expected a string"},
        {&probe, R"({"s":5})",
         "invalid args `s` for command `probe`: invalid type: integer `5`, expected a string"},
        {&probe, R"({"s":true})",
         "invalid args `s` for command `probe`: invalid type: boolean `true`, expected a string"},
        {&probe, R"({"s":"","b":1})",
         "invalid args `b` for command `probe`: invalid type: integer `1`, expected a boolean"},
        {&probe, R"({"s":"","b":true,"i":"12"})",
         "invalid args `i` for command `probe`: invalid type: string \"12\", expected i64"},
        {&probe, R"({"s":"","b":true,"i":9223372036854775808})",
         "invalid args `i` for command `probe`: invalid value: integer `9223372036854775808`, "
         "expected i64"},
        {&probe, R"({"s":"","b":true,"i":1e3})",
         "invalid args `i` for command `probe`: invalid type: floating point `1000.0`, expected "
         "i64"},
        {&probe, R"({"s":"","b":true,"i":-9223372036854775808,"u":0,"f":-3})", "<ok>"},
        {&probe, R"({"s":"","b":true,"i":0,"u":0,"f":"1"})",
         "invalid args `f` for command `probe`: invalid type: string \"1\", expected f64"},
        {&probe, R"({"s":"","b":true,"i":0,"u":0,"f":null})",
         "invalid args `f` for command `probe`: invalid type: null, expected f64"},
        {&probe, R"({"s":"","b":true,"i":0,"u":0})",
         "invalid args `f` for command `probe`: command probe missing required key f"},
    };
    // EXPECT_EQ does not end the loop, so one wrong row does not hide the rest; the printed
    // arguments tell which row it was.
    for (const auto& c : cases) EXPECT_EQ(extract_error(*c.e, c.args), c.expected) << c.args;
}

TEST(CommandArgsTest, ValuesReachTheBody) {
    const CommandTable table = build_command_table();
    auto value = common::json::parse_value(R"({"killSwitch":true,"wgMtu":1400})");
    auto args = extract_args(entry(table, "save_settings"), *value);
    ASSERT_TRUE(args.has_value());
    EXPECT_TRUE(args->boolean("killSwitch"));
    EXPECT_EQ(args->opt_u32("wgMtu"), 1400u);
    // An optional argument that was not sent reads as nullopt, so a body can tell it from a 0 that
    // was sent.
    EXPECT_EQ(args->opt_u32("wgKeepalive"), std::nullopt);

    const CommandEntry probe = probe_entry();
    // In the raw string `\n` is a JSON escape of two characters, and the parser turns it into the
    // real newline expected below. f is sent as the integer 2 and must read back as 2.0.
    value = common::json::parse_value(R"({"s":"é\n","b":false,"i":-7,"u":7,"f":2})");
    args = extract_args(probe, *value);
    ASSERT_TRUE(args.has_value());
    EXPECT_EQ(args->string("s"), "é\n");
    EXPECT_FALSE(args->boolean("b"));
    EXPECT_EQ(args->i64("i"), -7);
    EXPECT_EQ(args->u32("u"), 7u);
    EXPECT_EQ(args->f64("f"), 2.0);
}

TEST(CommandTableTest, NamesAreMatchedExactly) {
    const CommandTable table = build_command_table();
    // These are near misses: a letter missing, another case, a trailing space. The lookup of
    // save_settings after the loop shows that the table does hold the name the others come close
    // to.
    for (std::string_view name :
         {"vpn_conect", "VPN_STATUS", "SAVE_SETTINGS", "save_settings ", "", "save_setting"})
        EXPECT_EQ(table.find(name), nullptr) << name;
    EXPECT_NE(table.find("save_settings"), nullptr);
    EXPECT_EQ(command_not_found("vpn_conect"), "Command vpn_conect not found");
}

}  // namespace
}  // namespace velka::core
