// A failed command's code and text, as they cross to the page, and the codes the core gives the
// session's and the backend's failures.

#include <gtest/gtest.h>

#include "velka/core/command_table.hpp"
#include "velka/core/error_codes.hpp"
#include "velka/core/session_command.hpp"

namespace velka::core {
namespace {

TEST(CommandError, CrossesThePageAsJsonOfCodeAndText) {
    // An error made from a text alone still has its `code` member, written as null. Quotes,
    // backslashes and newlines are escaped, while Cyrillic letters pass through as they are.
    const std::pair<CommandError, std::string> rows[] = {
        {{ErrorCode::WgBusy, "занято"}, R"({"code":"wg_busy","message":"занято"})"},
        {CommandError("Command x not found"), R"({"code":null,"message":"Command x not found"})"},
        {{ErrorCode::SingboxFailed, "a \"b\"\nc\\"},
         R"({"code":"singbox_failed","message":"a \"b\"\nc\\"})"},
    };
    for (const auto& [error, json] : rows) EXPECT_EQ(command_error_json(error), json);
}

TEST(CommandError, EveryCodeHasItsOwnWireName) {
    // Walks the codes by number, which relies on them running from 0 without gaps and on
    // ServiceInUse being the last. A code added after it would not be visited until this bound is
    // moved.
    for (int i = 0; i <= static_cast<int>(ErrorCode::ServiceInUse); ++i) {
        const auto code = static_cast<ErrorCode>(i);
        const std::string_view name = error_code_name(code);
        ASSERT_FALSE(name.empty()) << i;
        // The way back also proves the names distinct: if two codes shared a name, the lookup
        // could return only one of them and the other would fail here.
        EXPECT_EQ(error_code_from_name(name), code) << name;
    }
    EXPECT_EQ(error_code_name(ErrorCode::NoSubscription), "no_subscription");
    EXPECT_EQ(error_code_from_name("wg busy"), std::nullopt);
}

TEST(CommandError, SessionAndBackendFailuresCarryTheirCodes) {
    using Kind = api::SessionError::Kind;
    // The status is 403 in every such row, so only the code and the hint can make the difference.
    const auto api_error = [](std::string code, std::optional<std::string> hint) {
        return api::SessionError::failed(
            {api::ApiError::Api{403, std::move(code), std::move(hint)}});
    };
    struct Row {
        api::SessionError error;
        std::optional<ErrorCode> code;
        std::string message;
    };
    // The backend's code is matched whatever its case. A `forbidden` counts as NoSubscription only
    // when the hint speaks of a missing active subscription, in either case and with more words
    // after it; with another hint it has no code. The message is the hint if there is one,
    // otherwise a text naming the backend's code.
    const Row rows[] = {
        {{Kind::NotAuthenticated}, ErrorCode::NotAuthenticated, std::string(kNotAuthenticatedText)},
        {{Kind::SessionExpired}, ErrorCode::SessionExpired, std::string(kSessionExpiredText)},
        {api_error("no_subscription", std::nullopt), ErrorCode::NoSubscription,
         "Ошибка: no_subscription"},
        {api_error("NO_SUBSCRIPTION", "Оформите подписку"), ErrorCode::NoSubscription,
         "Оформите подписку"},
        {api_error("forbidden", "Нет активной подписки"), ErrorCode::NoSubscription,
         "Нет активной подписки"},
        {api_error("forbidden", "нет активной подписки на VLESS"), ErrorCode::NoSubscription,
         "нет активной подписки на VLESS"},
        {api_error("forbidden", "Доступ закрыт"), std::nullopt, "Доступ закрыт"},
        {api::SessionError::failed({api::ApiError::Network{"refused"}}), std::nullopt,
         "Нет связи с сервером. Проверьте интернет."},
    };
    for (const Row& row : rows) {
        const CommandError got = session_failure(row.error);
        EXPECT_EQ(got.code, row.code) << row.message;
        EXPECT_EQ(got.message, row.message);
    }
}

}  // namespace
}  // namespace velka::core
