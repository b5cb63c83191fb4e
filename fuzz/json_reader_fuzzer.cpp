// Any bytes: the reader never crashes, and whatever it accepts survives a write and a re-read
// unchanged.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velka/common/json.hpp"
#include "velka/common/utf8.hpp"

namespace json = velka::common::json;

namespace {

// Nested record, used below both as a list element and as an optional member, so one input can
// reach it by either route.
struct Item {
    std::string name;
    std::optional<std::int64_t> size;
    static constexpr std::string_view json_name = "Item";
    static constexpr auto json_fields = std::make_tuple(
        json::field("name", &Item::name, json::defaulted), json::field("size", &Item::size));
};

// Mixes text, integers of several widths, a double, a flag, nested records and the json::Value and
// json::Raw members, so that a single input can drive many decoders.
struct Sample {
    std::string code;
    std::optional<std::string> note;
    std::uint16_t port = 0;
    std::uint32_t mtu = 0;
    std::uint64_t bytes = 0;
    std::int64_t id = 0;
    double amount = 0.0;
    bool flag = false;
    std::vector<Item> items;
    std::optional<Item> first;
    json::Value any;
    json::Raw raw;
    static constexpr std::string_view json_name = "Sample";
    static constexpr auto json_fields = std::make_tuple(
        json::field("code", &Sample::code, json::defaulted, {"c"}),
        json::field("note", &Sample::note, {"n", "remark"}),
        json::field("port", &Sample::port, json::defaulted),
        json::field("mtu", &Sample::mtu, json::defaulted),
        json::field("bytes", &Sample::bytes, json::defaulted),
        json::field("id", &Sample::id, json::defaulted),
        json::field("amount", &Sample::amount, json::defaulted),
        json::field("flag", &Sample::flag, json::defaulted),
        json::field("items", &Sample::items, json::defaulted), json::field("first", &Sample::first),
        json::field("any", &Sample::any, json::defaulted),
        json::field("raw", &Sample::raw, json::defaulted));
};

// Unlike assert, this still ends the process when NDEBUG is defined, and the fuzzer reports the
// abort as a crash.
void check(bool ok) {
    if (!ok) std::abort();
}

// The two encoded texts are compared, not the two values, so T needs no operator==. The input is
// not compared with the text, because spacing may differ between them.
template <class T>
void check_round_trip(std::string_view input) {
    auto first = json::decode<T>(input);
    if (!first) {
        // A refusal is a valid outcome for arbitrary bytes, but it has to say why.
        check(!first.error().message.empty());
        return;
    }
    const std::string text = json::encode(*first);
    check(velka::common::utf8_is_valid(text));
    auto second = json::decode<T>(text);
    check(second.has_value());
    check(json::encode(*second) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_round_trip<json::Value>(input);
    check_round_trip<Sample>(input);
    check_round_trip<std::vector<Sample>>(input);
    check_round_trip<std::string>(input);
    // Sorted keys are another way through the writer; here it is enough that the result parses
    // again.
    if (auto value = json::parse_value(input)) {
        check(json::parse_value(json::to_string(*value, json::KeyOrder::Ascending)).has_value());
    }
    return 0;
}
