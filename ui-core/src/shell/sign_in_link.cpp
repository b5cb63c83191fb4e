#include "velka/core/shell/sign_in_link.hpp"

#include <algorithm>

#include "velka/common/white_space.hpp"

namespace velka::core {
namespace {

constexpr std::string_view kScheme = "velkavpn://";

}  // namespace

bool ascii_iequal(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) {
                   return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

std::optional<SignInLink> parse_sign_in_link(std::string_view text) {
    text = common::trim_white_space(text);
    if (text.size() < kScheme.size() || !ascii_iequal(text.substr(0, kScheme.size()), kScheme))
        return std::nullopt;
    const std::string_view rest = text.substr(kScheme.size());
    const std::size_t question = rest.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    std::string_view path = rest.substr(0, question);
    const std::string_view query = rest.substr(question + 1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (!ascii_iequal(path, "auth")) return std::nullopt;

    std::optional<std::string_view> token;
    std::optional<std::string_view> brand;
    std::size_t start = 0;
    while (true) {
        const std::size_t amp = query.find('&', start);
        // On the last piece amp is npos and serves as the length, so the piece runs to the end of
        // the query.
        const std::string_view piece =
            query.substr(start, amp == std::string_view::npos ? amp : amp - start);
        const std::size_t eq = piece.find('=');
        const std::string_view key = piece.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        // The last token wins, even an empty one: token=a&token= ends in no link. An empty brand
        // is skipped and leaves an earlier one standing.
        if (key == "token") token = value;
        if (key == "brand" && !value.empty()) brand = value;
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    if (!token || token->empty()) return std::nullopt;
    SignInLink link{std::string(*token), std::nullopt};
    if (brand) link.brand = std::string(*brand);
    return link;
}

}  // namespace velka::core
