#include "velka/api/records/cache.hpp"

#include <limits>
#include <string>

namespace velka::common::json {

namespace {

// The rule text of a reader error, without its " at line L column C".
std::string_view rule_text(const Error& e) {
    std::string_view m = e.message;
    const std::size_t at = m.rfind(" at line ");
    return at == std::string_view::npos ? m : m.substr(0, at);
}

}  // namespace

Status Codec<api::VlessCache>::read(Reader& r, api::VlessCache& out) {
    if (auto st = r.begin_object({"a map"}); !st) return st;
    out.clear();
    std::string_view key;
    for (;;) {
        auto more = r.next_key(key);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        if (key.empty() || !(key[0] == '-' || (key[0] >= '0' && key[0] <= '9'))) {
            return std::unexpected(
                r.error_here("invalid value: expected key to be a number in quotes"));
        }
        // The key's text is read by the i64 rules of any integer value; what follows the number
        // inside the quotes (a blank, a letter, a fraction) means the quote was expected there.
        Reader number(key);
        std::int64_t id = 0;
        if (auto st = number.read_i64(id, std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::int64_t>::max(), {"i64"});
            !st) {
            return std::unexpected(r.error_here(rule_text(st.error())));
        }
        const char last = key.back();
        const bool blank_after = last == ' ' || last == '\t' || last == '\n' || last == '\r';
        if (blank_after || !number.finish()) return std::unexpected(r.error_here("expected `\"`"));
        if (auto st = r.read_colon(); !st) return st;
        api::CachedVless entry;
        if (auto st = Codec<api::CachedVless>::read(r, entry); !st) return st;
        out.insert_or_assign(id, std::move(entry));
    }
    return r.end_object();
}

void Codec<api::VlessCache>::write(Writer& w, const api::VlessCache& v) {
    w.begin_object();
    for (const auto& [id, entry] : v) {
        w.key(std::to_string(id));
        Codec<api::CachedVless>::write(w, entry);
    }
    w.end_object();
}

}  // namespace velka::common::json
