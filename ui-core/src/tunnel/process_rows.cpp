/*
 * Turns a snapshot of running processes into a list of programs, one row per name without regard
 * to case, sorted by the lowered name. `collect_processes` supplies the snapshot and an icon
 * lookup, and `process_rows` filters, removes duplicates, sorts and then attaches icons by
 * position. The lowered name serves as both the duplicate key and the sort key, so `lower_case`
 * decides which processes share a row.
 */
#include "velka/core/tunnel/process_rows.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <set>

#include "velka/common/utf8.hpp"
#include "velka/platform/program_icon.hpp"

namespace velka::core {
namespace {

// Decodes valid UTF-8 (callers pass text made valid by utf8_lossy).
std::u32string decode(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or
        // four bytes. For D0 96, 0xD0 gives 0x10, and the next byte makes it 0x416.
        char32_t cp = len == 1 ? c : c & (0x7F >> len);
        for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += len;
    }
    return out;
}

// The C library's Unicode tables, independent of the process's own locale.
locale_t unicode_locale() {
    // Created once and kept for the life of the process; a null result is kept too, and
    // `lower_case` checks for it.
    static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

}  // namespace

std::string lower_case(std::string_view utf8) {
    const std::string valid = common::utf8_lossy(utf8);
    const locale_t loc = unicode_locale();
    std::string out;
    out.reserve(valid.size());
    for (char32_t cp : decode(valid)) {
        if (cp < 0x80) {
            common::append_utf8(out, (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp);
        } else if (cp == 0x130) {
            common::append_utf8(out, U'i');  // İ lowers to "i" + combining dot above
            common::append_utf8(out, 0x307);
        } else {
            // Without the locale, characters beyond ASCII keep their case.
            common::append_utf8(
                out, loc ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc)) : cp);
        }
    }
    return out;
}

std::vector<ProcessEntry> process_rows(const std::vector<platform::ProcessInfo>& snapshot,
                                       const ProgramIconLookup& icons) {
    struct Keyed {
        std::string key;
        std::filesystem::path file;  // as the system names it, for the icon
        ProcessEntry row;
    };
    std::vector<Keyed> rows;
    std::set<std::string, std::less<>> seen;
    for (const auto& p : snapshot) {
        if (!p.has_executable || !p.path) continue;
        std::string name = common::utf8_lossy(p.name);
        std::string key = lower_case(name);
        // The first process seen under a name supplies the row's path and spelling; later ones are
        // dropped, even when they run from another file.
        if (!seen.insert(key).second) continue;
        rows.push_back(
            {std::move(key), *p.path, {std::move(name), common::utf8_lossy(*p.path), {}}});
    }
    // Keys are unique by now, so the order doesn't depend on how the sort treats equals.
    std::sort(rows.begin(), rows.end(),
              [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    if (icons) {
        std::vector<std::filesystem::path> files;
        files.reserve(rows.size());
        for (const Keyed& r : rows) files.push_back(r.file);
        auto found = icons(files);
        // Icons are matched to rows by index, so the lookup has to come after the sort. A shorter
        // answer leaves the remaining rows without an icon.
        for (std::size_t i = 0; i < rows.size() && i < found.size(); ++i)
            rows[i].row.icon = std::move(found[i]);
    }
    std::vector<ProcessEntry> out;
    out.reserve(rows.size());
    for (auto& r : rows) out.push_back(std::move(r.row));
    return out;
}

std::vector<ProcessEntry> collect_processes() {
    // One cache for the client's life: a program's icon is looked up once.
    static platform::ProgramIcons icons(platform::icon_folders_from_environment());
    return process_rows(
        platform::snapshot_processes(),
        [](const std::vector<std::filesystem::path>& files) { return icons.icon_urls(files); });
}

}  // namespace velka::core
