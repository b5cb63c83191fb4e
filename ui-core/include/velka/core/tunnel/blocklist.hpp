#pragma once

// Public block lists for the split mode "antifilter": which sources the user has enabled, and one
// source's refresh: download, line filter, rule-set file and status file.
//
// Files live in the product folder: `blocklist-sources.json`, and per source "blocklist-{id}.json"
// (a sing-box source rule set) and "blocklist-{id}-meta.json" (its status). Every file is replaced
// whole through a temporary file, so a reader sees one whole version. Refreshes of one source are
// serialised by a lock that also holds between processes, so the rule set and its status always
// come from the same refresh. Reads never fail: a missing or broken file reads as the defaults
// or as no status. Nothing here logs.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velka/api/web_client.hpp"
#include "velka/common/json.hpp"

namespace velka::core {

namespace json = common::json;

// `blocklist-sources.json`: which public block lists are enabled (camelCase keys).
struct BlocklistSources {
    bool itdog = true;
    bool antifilter_ip = true;
    bool antifilter_community = false;

    bool operator==(const BlocklistSources&) const = default;
    static constexpr std::string_view json_name = "BlocklistSources";
    static constexpr auto json_fields = std::make_tuple(
        json::field("itdog", &BlocklistSources::itdog, json::defaulted),
        json::field("antifilterIp", &BlocklistSources::antifilter_ip, json::defaulted),
        json::field("antifilterCommunity", &BlocklistSources::antifilter_community,
                    json::defaulted));
};

// `blocklist-<id>-meta.json`: the status of one downloaded list.
struct SourceMeta {
    std::int64_t updated_ms = 0;
    std::uint64_t ip_count = 0;
    std::uint64_t domain_count = 0;

    bool operator==(const SourceMeta&) const = default;
    static constexpr std::string_view json_name = "SourceMeta";
    static constexpr auto json_fields =
        std::make_tuple(json::field("updated_ms", &SourceMeta::updated_ms),
                        json::field("ip_count", &SourceMeta::ip_count, json::defaulted),
                        json::field("domain_count", &SourceMeta::domain_count, json::defaulted));
};

struct SplitRules;

enum class BlocklistKind : std::uint8_t { Domains, Ipv4 };

struct BlocklistSource {
    std::string_view id;
    BlocklistKind kind;
    // The member of the rule set's one rule that holds the entries.
    std::string_view rule_key;
    // The refresh's error when no line of the list is usable.
    std::string_view empty_message;
};

// The known sources, in their fixed order.
inline constexpr std::array<BlocklistSource, 3> kBlocklistSources{{
    {"itdog", BlocklistKind::Domains, "domain_suffix", "список ITdog пуст"},
    {"af-ip", BlocklistKind::Ipv4, "ip_cidr", "список IP пуст — источник недоступен"},
    {"af-dom", BlocklistKind::Domains, "domain_suffix", "список доменов пуст"},
}};

// The source of that exact id, or null.
const BlocklistSource* find_blocklist_source(std::string_view id);

// The lists' addresses and the address of the compiled itdog rule set that sing-box fetches
// itself: build settings (the demo build points them at the local demo backend).
std::array<std::string, 3> default_blocklist_urls();
std::string itdog_rule_set_url();

// How lists are downloaded. Tests point the addresses and the client at loopback.
struct BlocklistDownloads {
    // By source, in the order of kBlocklistSources.
    std::array<std::string, 3> urls = default_blocklist_urls();
    // Trust anchors and host mapping for tests; the user agent is the download's own.
    api::WebClientOptions client{};
    // The whole of one request.
    std::chrono::milliseconds timeout{60'000};
};

// No list is near this size; a host that sends more is broken or hostile.
inline constexpr std::uint64_t kMaxBlocklistBytes = 64u * 1024u * 1024u;

// Paths in the product folder (created with its parents first; a failure shows when writing).
std::filesystem::path rule_set_path(std::string_view id);
std::filesystem::path source_meta_path(std::string_view id);
std::filesystem::path singbox_cache_path();

BlocklistSources load_blocklist_sources();
// The error is the system's text; the command that saves ignores it.
std::expected<void, std::string> save_blocklist_sources(const BlocklistSources& sources);
// The enabled ids in the order "itdog", "af-ip", "af-dom".
std::vector<std::string_view> enabled_source_ids(const BlocklistSources& sources);
// Whether a file (or folder) of the rule set's name exists, however old.
bool rule_set_exists(std::string_view id);
// None for an unknown id (no file is opened), a missing file or an invalid record.
std::optional<SourceMeta> read_source_meta(std::string_view id);

// The entry of one trimmed line of an IPv4 list: the line itself for "a.b.c.d/len" (len 0 to 32,
// optionally after one "+", leading zeros allowed), the line with "/32" for a bare address, none
// for everything else (IPv6 included).
std::optional<std::string> parse_cidr_line(std::string_view line);
// The usable entries of a downloaded list, in list order, duplicates kept.
std::vector<std::string> filter_blocklist_lines(BlocklistKind kind, std::string_view body);

// The list at `url` as text (invalid UTF-8 replaced): at most two attempts 400 ms apart, GET
// with "Accept-Encoding: identity", redirects followed to https only. Errors: a status outside
// 2xx at once as "HTTP {code} {standard phrase} {url}"; a body over kMaxBlocklistBytes at once;
// else the last attempt's failure text.
std::expected<std::string, std::string> download_blocklist(const std::string& url,
                                                           const BlocklistDownloads& downloads);

// Steps after the download: filters `body`, writes the rule set and the status file. Errors: the
// source's empty-list message, "запись rule-set: {}".
std::expected<SourceMeta, std::string> store_blocklist(const BlocklistSource& source,
                                                       std::string_view body);

// The refresh of one source by id: download and store. Errors: "неизвестный источник: {}" (no
// download), and those of download_blocklist and store_blocklist. A failure leaves the earlier
// files as they were.
std::expected<SourceMeta, std::string> refresh_blocklist_source(
    std::string_view id, const BlocklistDownloads& downloads);

// The connect's refresh before its edits: for rules in mode "antifilter" without a list address
// of the user's own, each enabled source whose rule set is missing, in order; failures are
// passed over.
void refresh_missing_rule_sets(const SplitRules& rules, const BlocklistDownloads& downloads);

}  // namespace velka::core
