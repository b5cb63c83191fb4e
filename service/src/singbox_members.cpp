#include "singbox_members.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace velka::service {
namespace {

using common::json::Value;

// What a member is to the service, and what the service does with it.
enum class Role {
    NotAFile,       // a name that sing-box matches or sends, never opens: left alone
    Drop,           // removed, so that sing-box's own default (inside the service's folder) holds
    Off,            // set to false, and the log says so
    Own,            // pointed at `own_name` in sing-box's working folder
    Copy,           // a file sing-box reads: copied into the service's folder, pointed at the copy
    RefuseFileUrl,  // refused when it is a file URL (a folder sing-box would serve)
    Refuse,         // refused outright
    // A rule by program: no file, but sing-box finds each connection's program for it (unless it
    // is null, false or an empty list, which sing-box takes for no rule).
    Program,
};

struct Rule {
    // The member's place with folded names, "[]" after an array's name for its elements. A
    // leading "*" stands for any number of members before the rest, a "*" elsewhere for one.
    std::string_view at;
    Role role;
    // Only when the object holding the member (or, for an array element, the element itself)
    // has this "type".
    std::string_view when_type = {};
    std::string_view own_name = {};
    // Why the member is refused, or why it is turned off.
    std::string_view reason = {};
};

// Every member that names a file or folder, as sing-box's options define them, and those that
// would reach beyond the tunnel. Anything else named "...path", "...directory", "...file" or
// "...files" is refused: a member the service cannot place is never passed on.
constexpr Rule kRules[] = {
    // Written by sing-box: the service's own places.
    {"log.output", Role::Drop},
    {"experimental.cache_file", Role::NotAFile},
    {"experimental.cache_file.path", Role::Own, {}, "cache.db"},
    {"route.geoip.path", Role::Own, {}, "geoip.db"},
    {"route.geosite.path", Role::Own, {}, "geosite.db"},
    // The service serves no controller UI, so none is downloaded and unpacked either.
    {"experimental.clash_api.external_ui", Role::Drop},
    {"experimental.clash_api.external_ui_download_url", Role::Drop},
    {"experimental.clash_api.external_ui_download_detour", Role::Drop},
    // The machine's clock is not the tunnel's to set.
    {"ntp.write_to_system", Role::Off, {}, {}, "the tunnel does not set the machine's clock"},
    {"*.tls.acme", Role::Refuse, {}, {}, "certificates obtained through ACME are not supported"},
    // Read by sing-box: copied in.
    {"route.rule_set[].path", Role::Copy},
    {"*.tls.certificate_path", Role::Copy},
    {"*.tls.key_path", Role::Copy},
    {"*.tls.client_certificate_path", Role::Copy},
    {"*.tls.client_key_path", Role::Copy},
    {"*.tls.ech.key_path", Role::Copy},
    {"*.tls.ech.config_path", Role::Copy},
    {"certificate.certificate_path", Role::Copy},
    {"outbounds[].private_key_path", Role::Copy, "ssh"},
    {"dns.servers[].path", Role::Copy, "hosts"},
    // Named "path" but no file: HTTP request paths and process paths that rules match.
    {"*.transport.path", Role::NotAFile},
    {"outbounds[].path", Role::NotAFile, "http"},
    {"dns.servers[].path", Role::NotAFile, "https"},
    {"dns.servers[].path", Role::NotAFile, "h3"},
    // Rules by program, in route and DNS rules, logical rules and inline rule sets alike.
    {"*.rules[].process_name", Role::Program},
    {"*.rules[].process_path", Role::Program},
    {"*.rules[].process_path_regex", Role::Program},
    {"*.rules[].package_name", Role::Program},
    {"*.rules[].user", Role::Program},
    {"*.rules[].user_id", Role::Program},
    {"route.find_process", Role::Program},
    {"*.headers.*", Role::NotAFile},
    // Files without a file-like name.
    {"inbounds[].masquerade",
     Role::RefuseFileUrl,
     {},
     {},
     "sing-box would serve a local folder as root"},
    {"outbounds[]",
     Role::Refuse,
     "tor",
     {},
     "a tor outbound runs the tor program as root with files of its own"},
};

constexpr std::string_view kUnknownMember = "not a member whose files the service can place";

// Member names as sing-box's JSON decoder compares them: ASCII letters without regard to case,
// and the two other letters that fold into ASCII ones (KELVIN SIGN into k, LONG S into s).
std::string fold(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (std::size_t i = 0; i < key.size(); ++i) {
        const auto c = static_cast<unsigned char>(key[i]);
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
            out.push_back('k');
            i += 2;
        } else if (key.substr(i, 2) == "\xC5\xBF") {
            out.push_back('s');
            i += 1;
        } else {
            out.push_back(key[i]);
        }
    }
    return out;
}

std::vector<std::string_view> split(std::string_view pattern) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0;;) {
        const auto dot = pattern.find('.', start);
        out.push_back(pattern.substr(start, dot - start));
        if (dot == std::string_view::npos) return out;
        start = dot + 1;
    }
}

bool matches(std::string_view pattern, std::span<const std::string> at) {
    auto parts = split(pattern);
    std::span<const std::string_view> want(parts);
    if (!want.empty() && want.front() == "*") {
        want = want.subspan(1);
        if (at.size() < want.size()) return false;
        at = at.subspan(at.size() - want.size());
    }
    if (at.size() != want.size()) return false;
    for (std::size_t i = 0; i < want.size(); ++i)
        if (want[i] != "*" && want[i] != at[i]) return false;
    return true;
}

bool names_a_file(std::string_view folded) {
    return folded.ends_with("path") || folded.ends_with("directory") || folded.ends_with("file") ||
           folded.ends_with("files");
}

// The "type" of an object as sing-box reads it.
std::string_view type_of(const Value::Object& object) {
    for (const auto& m : object)
        if (const auto* type = m.value.as_string(); type && fold(m.key) == "type") return *type;
    return {};
}

const Rule* rule_for(std::span<const std::string> at, std::string_view type) {
    for (const auto& rule : kRules)
        if ((rule.when_type.empty() || rule.when_type == type) && matches(rule.at, at))
            return &rule;
    return nullptr;
}

// A path quoted for a message: a hostile configuration may hold a very long one.
std::string in_quotes(const std::string& path) {
    constexpr std::size_t kShown = 160;
    if (path.size() <= kShown) return fmt::format("\"{}\"", path);
    return fmt::format("\"{}…\"", path.substr(0, kShown));
}

class Placer {
  public:
    explicit Placer(const ConfigPolicy& policy) : policy_(policy) {}

    const MemberFindings& findings() const { return findings_; }

    std::optional<std::string> visit(Value& value) {
        if (auto* object = value.as_object()) return visit_object(*object);
        auto* items = value.as_array();
        if (!items) return std::nullopt;
        // A refusal ends the walk, so the place is restored only on the way back up.
        const auto folded = folded_;
        const auto shown = shown_;
        if (folded_.empty()) folded_.emplace_back();
        folded_.back() += "[]";
        for (std::size_t i = 0; i < items->size(); ++i) {
            // Rewritten in place: a list of a hundred thousand names costs no string each.
            char index[24];
            shown_.assign(shown);
            shown_ += '[';
            shown_.append(index, std::to_chars(index, index + sizeof index, i).ptr);
            shown_ += ']';
            if (auto refused = visit((*items)[i])) return refused;
        }
        folded_ = folded;
        shown_ = shown;
        return std::nullopt;
    }

  private:
    std::optional<std::string> refuse(std::string_view reason) const {
        return fmt::format("{}: {}", shown_, reason);
    }

    std::optional<std::string> visit_object(Value::Object& object) {
        // Two spellings of one member leave it to sing-box which one counts; the service must
        // see what sing-box sees.
        std::map<std::string, std::string> spellings;
        for (const auto& m : object) {
            auto [it, fresh] = spellings.emplace(fold(m.key), m.key);
            if (!fresh) {
                shown_ += (shown_.empty() ? "" : ".") + m.key;
                return refuse(fmt::format("given twice, as \"{}\" and \"{}\"", it->second, m.key));
            }
        }
        const std::string type(type_of(object));
        if (const Rule* rule = rule_for(folded_, type); rule && rule->role == Role::Refuse)
            return refuse(rule->reason);

        std::vector<std::string> dropped;
        const std::string shown = shown_;
        for (auto& m : object) {
            folded_.push_back(fold(m.key));
            shown_ = shown.empty() ? m.key : shown + "." + m.key;
            if (auto refused = place(m.key, m.value, type, dropped)) return refused;
            folded_.pop_back();
        }
        shown_ = shown;
        std::erase_if(object, [&dropped](const auto& m) {
            return std::ranges::find(dropped, m.key) != dropped.end();
        });
        return std::nullopt;
    }

    std::optional<std::string> place(const std::string& key, Value& value, const std::string& type,
                                     std::vector<std::string>& dropped) {
        const Rule* rule = rule_for(folded_, type);
        if (!rule) {
            if (names_a_file(folded_.back())) return refuse(kUnknownMember);
            return visit(value);
        }
        const std::string* text = value.as_string();
        switch (rule->role) {
            case Role::NotAFile:
                return visit(value);
            case Role::Drop:
                dropped.push_back(key);
                return std::nullopt;
            case Role::Off:
                if (const bool* on = value.as_bool(); !on || *on) {
                    value = false;
                    if (policy_.note)
                        policy_.note(fmt::format("{}: turned off: {}", shown_, rule->reason));
                }
                return std::nullopt;
            case Role::Own:
                // sing-box's own default for an empty name: no file, or one in its working folder.
                if (!text || !text->empty()) value = (policy_.work_dir / rule->own_name).string();
                return std::nullopt;
            case Role::Copy:
                return copy(value);
            case Role::RefuseFileUrl:
                if (text && fold(*text).starts_with("file:")) return refuse(rule->reason);
                return visit(value);
            case Role::Refuse:
                return refuse(rule->reason);
            case Role::Program: {
                const bool* on = value.as_bool();
                const auto* items = value.as_array();
                if (!value.is_null() && !(on && !*on) && !(items && items->empty()))
                    findings_.finds_programs = true;
                return visit(value);
            }
        }
        return std::nullopt;
    }

    // A file name or a list of them.
    std::optional<std::string> copy(Value& value) {
        if (auto* items = value.as_array()) {
            for (auto& item : *items)
                if (auto refused = copy_one(item)) return refused;
            return std::nullopt;
        }
        return copy_one(value);
    }

    std::optional<std::string> copy_one(Value& value) {
        const std::string* text = value.as_string();
        if (!text) return refuse("is not a string");
        if (text->empty()) return std::nullopt;
        const std::string source = *text;
        auto copied = policy_.copy_in(source);
        if (!copied) return refuse(fmt::format("{}: {}", in_quotes(source), copied.error()));
        value = *copied;
        return std::nullopt;
    }

    const ConfigPolicy& policy_;
    std::vector<std::string> folded_;
    std::string shown_;
    MemberFindings findings_;
};

}  // namespace

std::expected<MemberFindings, std::string> apply_member_rules(Value& root,
                                                              const ConfigPolicy& policy) {
    Placer placer(policy);
    if (auto refused = placer.visit(root)) return std::unexpected(std::move(*refused));
    return placer.findings();
}

std::string fold_member_name(std::string_view key) {
    return fold(key);
}

}  // namespace velka::service
