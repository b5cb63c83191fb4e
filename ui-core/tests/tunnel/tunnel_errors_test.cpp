// Every fixed text the service can answer with, as the core reads it.

#include "velka/core/tunnel/tunnel_errors.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "velka/common/service_texts.hpp"

namespace velka::core {
namespace {

// What the service fills in: system errors (with brackets of their own) and sing-box's lines.
constexpr std::string_view kSystemError = "Permission denied (os error 13)";
constexpr std::string_view kExitStatus = "exit code: 1";
constexpr std::string_view kSingboxLines =
    "INFO[0000] started (pid 7) | FATAL[0000] start inbound/tun[tun-in]: open tun: Permission "
    "denied";
constexpr std::string_view kBlockFailure =
    "nft failed: Error: Could not process rule: Operation not permitted";

// `text` with each `{}` filled in, as the service sends it.
std::string filled(std::string_view text) {
    std::string out;
    const bool exited = text == common::kSingboxExited;
    int placeholder = 0;
    for (size_t at; (at = text.find("{}")) != std::string_view::npos;) {
        out.append(text.substr(0, at));
        out.append(!exited ? kSystemError : placeholder == 0 ? kExitStatus : kSingboxLines);
        ++placeholder;
        text.remove_prefix(at + 2);
    }
    return out.append(text);
}

// Whether a message is a sentence for the user: Russian (it holds Cyrillic letters, UTF-8 lead
// bytes 0xD0 and 0xD1) and begins with a capital, Latin or Cyrillic, or with sing-box's name, as no
// text of the service does.
bool a_sentence(std::string_view message) {
    if (message.find_first_of("\xD0\xD1") == std::string_view::npos || message.size() < 2)
        return false;
    const auto first = static_cast<unsigned char>(message[0]);
    const auto second = static_cast<unsigned char>(message[1]);
    return (first >= 'A' && first <= 'Z') || message.starts_with("sing-box ") ||
           (first == 0xD0 && (second == 0x81 || (second >= 0x90 && second <= 0xAF)));
}

// Each fixed text alone, followed by the block standing, and followed by the block's failure: the
// code and whether the block stands, which the page's banner and reconnect follow, and a message
// for the user that speaks of a blocked internet only while the block stands.
TEST(ServiceErrorTable, EveryFixedTextOfTheServiceIsRead) {
    using enum ErrorCode;
    struct Reading {
        std::optional<ErrorCode> code;
        // What the block's outcome adds: the code with the block standing, and whether the text
        // alone, with "(kill-switch активен)" and with "(kill-switch не сработал: …)" reads as a
        // standing block.
        std::optional<ErrorCode> code_blocked;
        bool alone, stands, failed;
    };
    const Reading failure{std::nullopt, KillSwitchBlocking, false, true, false};
    const Reading singbox{SingboxFailed, SingboxFailed, false, true, false};
    const std::map<std::string_view, Reading> expected = {
        {common::kSingboxMissing, {SingboxMissing, SingboxMissing, false, true, false}},
        {common::kConfigRefused, failure},
        {common::kFileNoAnswer, failure},
        {common::kSingboxNotStarted, singbox},
        {common::kSingboxUnwatchable, singbox},
        {common::kSingboxExited, singbox},
        {common::kConnectCancelled, failure},
        {common::kTunnelDropped, failure},
        {common::kBlockBroken, failure},
        // The tunnel runs on: its block cuts nothing off.
        {common::kBlockPutBack, {std::nullopt, std::nullopt, false, false, false}},
        {common::kBlockFailed, failure},
        // A lift that failed: the block stands whatever follows.
        {common::kBlockNotLifted, {KillSwitchBlocking, KillSwitchBlocking, true, true, true}},
        {common::kBadRequest, failure},
        {common::kInternalError, failure},
        // Another user's service refuses this one.
        {common::kAccessDenied, {ServiceInUse, ServiceInUse, false, true, false}},
        {common::kTooManyConnections, failure},
        {common::kTooManyRequests, failure},
    };
    const std::string stands = common::with_block_outcome("", common::kBlockStands);
    const std::string failed = common::with_block_outcome(
        "", fmt::format(fmt::runtime(common::kBlockFailed), kBlockFailure));
    for (const std::string_view text : common::kServiceTexts) {
        const auto found = expected.find(text);
        ASSERT_NE(found, expected.end()) << "no reading is expected of \"" << text << "\"";
        const Reading& want = found->second;
        const struct {
            std::string suffix;
            bool block;
            std::optional<ErrorCode> code;
        } outcomes[] = {
            {"", want.alone, want.code},
            {stands, want.stands, want.stands ? want.code_blocked : want.code},
            {failed, want.failed, want.code},
        };
        for (const auto& outcome : outcomes) {
            const std::string sent = filled(text) + outcome.suffix;
            const ServiceErrorReading read = read_service_error(sent);
            EXPECT_EQ(read.code, outcome.code) << sent;
            EXPECT_EQ(read.block, outcome.block) << sent;
            EXPECT_TRUE(a_sentence(read.message)) << sent << "\n  read as: " << read.message;
            EXPECT_EQ(read.message.find("{}"), std::string::npos) << read.message;
            const bool block_told = outcome.block
                                        ? read.message.find("нтернет") != std::string::npos
                                        : read.message.find("заблокирован") == std::string::npos;
            EXPECT_TRUE(block_told) << sent << "\n  read as: " << read.message;
        }
    }
}

}  // namespace
}  // namespace velka::core
