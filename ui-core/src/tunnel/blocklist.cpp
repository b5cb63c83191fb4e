/*
 * Downloads block lists, reduces them to valid domains or IPv4 ranges and stores them as JSON rule
 * sets in the local folder. A refresh looks up the source by id, takes a lock for it, downloads
 * the text, filters it line by line, then writes the rule set and after it a small status file
 * with the time and count. The user's choice of sources is kept in a separate file, and a helper
 * uses it to fetch the rule sets that are not there yet. The download addresses and the enabled
 * flags are matched to kBlocklistSources by position, so their order must agree.
 */
#include "velka/core/tunnel/blocklist.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "velka/common/json.hpp"
#include "velka/common/utf8.hpp"
#include "velka/common/white_space.hpp"
#include "velka/core/local_files.hpp"
#include "velka/core/tunnel/ip_text.hpp"
#include "velka/core/tunnel/split_file.hpp"
#include "velka/platform/atomic_file.hpp"
#include "velka/platform/file_lock.hpp"

namespace velka::core {
namespace {

// Far above the few booleans and counts these files hold; a larger file is not ours.
constexpr std::size_t kMaxSmallFileBytes = 64 * 1024;
// Waited once at most, between the first attempt and the second.
constexpr std::chrono::milliseconds kRetryPause{400};
// The list hosts know the product by its Windows client's agent, and may answer others
// differently; this client asks as that one.
constexpr std::string_view kUserAgent = "VelkaVPN-Windows";

std::filesystem::path sources_path() {
    return local_dir() / "blocklist-sources.json";
}

// One lock file for each source, so refreshes of different sources do not wait for each other.
std::filesystem::path refresh_lock_path(std::string_view id) {
    return local_dir() / fmt::format("blocklist-{}.lock", id);
}

std::int64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives 0 instead of a negative time.
    return ms > 0 ? static_cast<std::int64_t>(ms) : 0;
}

bool is_decimal(std::string_view s) {
    // The emptiness test is needed because all_of is true for an empty range.
    return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// A prefix length 0 to 32: digits after at most one "+", leading zeros allowed.
bool is_prefix_length(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (!is_decimal(s)) return false;
    // For "024" this leaves "24". For "000" nothing but zeros is found, the whole text is removed
    // and the empty rest stands for 0.
    s.remove_prefix(std::min(s.find_first_not_of('0'), s.size()));
    // The length is tested first, so stoi sees two digits at most and cannot overflow: "33" fails
    // on its value, "100" on its length.
    return s.size() <= 2 && (s.empty() || std::stoi(std::string(s)) <= 32);
}

// The line in lower case when it can name a domain, else none. Of all non-ASCII characters only
// the Kelvin sign lower-cases into ASCII ("k"); any other leaves non-ASCII text, which no domain
// entry may hold.
std::optional<std::string> ascii_lower_domain(std::string_view line) {
    constexpr std::string_view kKelvin = "\xE2\x84\xAA";
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x80) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        } else if (line.substr(i, kKelvin.size()) == kKelvin) {
            out += 'k';
            // The sign is three bytes long. This skips two of them and the loop's own step skips
            // the third.
            i += kKelvin.size() - 1;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// Requires at least one dot, so a bare word such as "localhost" is refused. Comment lines, and
// lines with spaces, slashes or other characters outside the set, are refused too.
bool is_domain_entry(std::string_view s) {
    const auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.';
    };
    return !s.empty() && !s.starts_with('#') && s.size() <= 253 &&
           s.find('.') != std::string_view::npos && std::ranges::all_of(s, allowed);
}

// {"rules":[{KEY:[entries...]}],"version":2}, keys in ascending order.
std::string rule_set_json(std::string_view rule_key, const std::vector<std::string>& entries) {
    // An estimate that avoids regrowth on long lists: 64 bytes for the frame, and for each entry
    // its text, two quotes and a comma. Two entries of four characters give 64 + 7 + 7 = 78.
    std::size_t size = 64;
    for (const auto& e : entries) size += e.size() + 3;
    std::string out;
    out.reserve(size);
    common::json::Writer w(std::move(out));
    w.begin_object();
    w.key("rules");
    w.begin_array();
    w.begin_object();
    w.key(rule_key);
    w.begin_array();
    for (const auto& e : entries) w.string(e);
    w.end_array();
    w.end_object();
    w.end_array();
    w.key("version");
    w.u64(2);
    w.end_object();
    return w.take();
}

}  // namespace

// The pointer refers to an element of kBlocklistSources itself, which lets
// refresh_blocklist_source work out its index. An unknown id gives null.
const BlocklistSource* find_blocklist_source(std::string_view id) {
    auto it = std::ranges::find(kBlocklistSources, id, &BlocklistSource::id);
    return it == kBlocklistSources.end() ? nullptr : &*it;
}

std::filesystem::path rule_set_path(std::string_view id) {
    return local_dir() / fmt::format("blocklist-{}.json", id);
}

std::filesystem::path source_meta_path(std::string_view id) {
    return local_dir() / fmt::format("blocklist-{}-meta.json", id);
}

std::filesystem::path singbox_cache_path() {
    return local_dir() / "singbox-cache.db";
}

// An absent, oversized or undecodable file gives the default choice; the caller is not told which
// of these happened.
BlocklistSources load_blocklist_sources() {
    const auto text = platform::read_file(sources_path(), kMaxSmallFileBytes);
    if (!text) return {};
    auto sources = common::json::decode<BlocklistSources>(*text);
    return sources ? *sources : BlocklistSources{};
}

std::expected<void, std::string> save_blocklist_sources(const BlocklistSources& sources) {
    // Replaced whole: a torn file would read as the defaults and turn sources back on.
    return platform::write_file_atomic(sources_path(), common::json::encode(sources), 0600);
}

std::vector<std::string_view> enabled_source_ids(const BlocklistSources& sources) {
    // Matched to kBlocklistSources by position: a new source needs its flag here at the same
    // place, or the loop below reads the wrong flag or runs past the array.
    const bool enabled[] = {sources.itdog, sources.antifilter_ip, sources.antifilter_community};
    std::vector<std::string_view> ids;
    for (std::size_t i = 0; i < kBlocklistSources.size(); ++i)
        if (enabled[i]) ids.push_back(kBlocklistSources[i].id);
    return ids;
}

bool rule_set_exists(std::string_view id) {
    std::error_code ec;
    // If the check fails, the result is false and the rule set counts as missing.
    return std::filesystem::exists(rule_set_path(id), ec);
}

std::optional<SourceMeta> read_source_meta(std::string_view id) {
    // Only the known ids name a file: anything else could reach outside the product folder.
    if (!find_blocklist_source(id)) return std::nullopt;
    const auto text = platform::read_file(source_meta_path(id), kMaxSmallFileBytes);
    if (!text || !common::utf8_is_valid(*text)) return std::nullopt;
    auto meta = common::json::decode<SourceMeta>(*text);
    if (!meta) return std::nullopt;
    return *meta;
}

std::optional<std::string> parse_cidr_line(std::string_view line) {
    if (std::ranges::count(line, '/') == 1) {
        const auto slash = line.find('/');
        if (is_ipv4_text(line.substr(0, slash)) && is_prefix_length(line.substr(slash + 1)))
            return std::string(line);
        return std::nullopt;
    }
    if (is_ipv4_text(line)) return fmt::format("{}/32", line);
    return std::nullopt;
}

// Drops the lines that do not fit without reporting them. Order and duplicates are kept, so the
// size of the result counts repeated entries each time.
std::vector<std::string> filter_blocklist_lines(BlocklistKind kind, std::string_view body) {
    std::vector<std::string> entries;
    while (!body.empty()) {
        const auto end = std::min(body.find('\n'), body.size());
        const std::string_view line = common::trim_white_space(body.substr(0, end));
        // Steps over the newline too, but not past the end. In "a.ru\nb.ru" the first pass removes
        // five characters; in the second there is no newline, and the cap at four empties the body
        // and ends the loop.
        body.remove_prefix(std::min(end + 1, body.size()));
        if (kind == BlocklistKind::Domains) {
            auto lower = ascii_lower_domain(line);
            if (lower && is_domain_entry(*lower)) entries.push_back(std::move(*lower));
        } else if (!line.empty() && !line.starts_with('#')) {
            if (auto entry = parse_cidr_line(line)) entries.push_back(std::move(*entry));
        }
    }
    return entries;
}

// Makes up to two attempts, each with the full timeout, so the longest wait is about twice the
// timeout plus the pause. Only failures that gave no response are tried again.
std::expected<std::string, std::string> download_blocklist(const std::string& url,
                                                           const BlocklistDownloads& downloads) {
    api::WebClientOptions options = downloads.client;
    // A copy, so that setting the agent does not alter the caller's options.
    options.user_agent = kUserAgent;
    auto client = api::WebClient::create(std::move(options));
    if (!client) return std::unexpected(std::move(client.error()));
    const api::WebRequest request{
        .url = url,
        .headers = {{"Accept-Encoding", "identity"}},
        .follow_redirects = true,
        // The one limit is the whole request's.
        .connect_timeout = downloads.timeout,
        .max_body = kMaxBlocklistBytes,
    };
    std::string last_error;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(kRetryPause);
        auto response = (*client)->get(request, downloads.timeout);
        if (!response) {
            // A refused address or an oversized list would only fail the same way again.
            using Kind = api::WebError::Kind;
            if (response.error().kind == Kind::Refused || response.error().kind == Kind::TooLarge)
                return std::unexpected(std::move(response.error().message));
            last_error = std::move(response.error().message);
            continue;
        }
        // Any status outside 200 to 299 ends the download at once, server errors included; there
        // is no second attempt.
        if (response->status < 200 || response->status > 299)
            return std::unexpected(
                fmt::format("HTTP {} {}", api::http_status_text(response->status), url));
        // Invalid UTF-8 is replaced rather than refused, so a bad byte costs the line it stands in
        // and not the whole list.
        return common::utf8_lossy(response->body);
    }
    return std::unexpected(std::move(last_error));
}

std::expected<SourceMeta, std::string> store_blocklist(const BlocklistSource& source,
                                                       std::string_view body) {
    const std::vector<std::string> entries = filter_blocklist_lines(source.kind, body);
    // Leaves before anything is written, so a page that is not a list cannot replace a working
    // rule set with an empty one.
    if (entries.empty()) return std::unexpected(std::string(source.empty_message));
    if (auto written = platform::write_file_atomic(rule_set_path(source.id),
                                                   rule_set_json(source.rule_key, entries), 0600);
        !written)
        return std::unexpected(fmt::format("запись rule-set: {}", written.error()));
    // The status is written after the rule set, so it does not announce a list that failed to be
    // stored. Only the count for the source's kind is filled in. If writing the status fails, the
    // refresh still succeeds and the caller gets the values.
    SourceMeta meta{.updated_ms = now_ms()};
    (source.kind == BlocklistKind::Ipv4 ? meta.ip_count : meta.domain_count) = entries.size();
    (void)platform::write_file_atomic(source_meta_path(source.id), common::json::encode(meta),
                                      0600);
    return meta;
}

std::expected<SourceMeta, std::string> refresh_blocklist_source(
    std::string_view id, const BlocklistDownloads& downloads) {
    const BlocklistSource* source = find_blocklist_source(id);
    // Checked before the lock is taken, because the id becomes part of the lock file's name.
    if (!source) return std::unexpected(fmt::format("неизвестный источник: {}", id));
    // One refresh of a source at a time, here and in other processes: its rule set and status
    // file then always come from the same refresh.
    auto lock = platform::FileLock::acquire(refresh_lock_path(id));
    if (!lock) return std::unexpected(fmt::format("запись rule-set: {}", lock.error()));
    // The distance from the start of the table is the source's position, which picks its address
    // in downloads.urls.
    const auto index = static_cast<std::size_t>(source - kBlocklistSources.data());
    auto body = download_blocklist(downloads.urls[index], downloads);
    if (!body) return std::unexpected(std::move(body.error()));
    return store_blocklist(*source, *body);
}

void refresh_missing_rule_sets(const SplitRules& rules, const BlocklistDownloads& downloads) {
    // The built-in sources matter only in this mode and without an address of the user's own;
    // otherwise nothing is downloaded.
    if (rules.mode != "antifilter" || rules.antifilter_url) return;
    for (std::string_view id : enabled_source_ids(load_blocklist_sources())) {
        // An existing rule set is left alone whatever its age. A failed download is ignored, so
        // the remaining sources are still tried.
        if (!rule_set_exists(id)) (void)refresh_blocklist_source(id, downloads);
    }
}

}  // namespace velka::core
