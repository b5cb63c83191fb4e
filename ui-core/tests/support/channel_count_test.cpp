// The news channel's subscriber count: the name out of the link, the count out of the page, and the
// fetch from the messenger's public host (played by an HTTPS test server on loopback).

#include "velka/core/support/channel_count.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "test_commands.hpp"
#include "velka/test_backend/backend.hpp"
#include "velka/test_backend/pki.hpp"

namespace velka::core {
namespace {

TEST(ChannelName, FromTheUsualLinkForms) {
    const std::optional<std::string> none;
    const std::pair<std::string_view, std::optional<std::string>> rows[] = {
        {"https://t.me/velka_news/?utm=1&x=/y", "velka_news"},
        {"https://t.me/velka_news#top", "velka_news"},
        {"https://t.me/s/velka_news///", "velka_news"},
        {"@velka_news", "velka_news"},
        {"@@Velka_News2", "Velka_News2"},
        {"velka_news", "velka_news"},
        {"https://t.me/joinchat", none},
        {"https://t.me/JoinChat/", none},
        {"JOINCHAT", none},
        {"joinchats", "joinchats"},
        {"https://t.me/a-b", none},
        {"https://t.me/a+b", none},
        {"///", none},
        {"", none},
        {"@", none},
        {"https://t.me/", none},  // "t.me" holds a dot
        {"https://t.me/канал", none},
        {"https://t.me/a%2Fb", none},
    };
    for (const auto& [url, name] : rows) EXPECT_EQ(channel_name(url), name) << url;
}

std::string counter(std::string_view value, std::string_view type) {
    return fmt::format(R"(<div class="tgme_counter"><span class="counter_value">{}</span> )"
                       R"(<span class="counter_type">{}</span></div>)",
                       value, type);
}

TEST(SubscriberCount, CutOutOfThePage) {
    const std::optional<std::string> none;
    const std::pair<std::string, std::optional<std::string>> rows[] = {
        {counter("1.2K", "subscribers"), "1.2K"},
        {counter(" \n 12 345\t", "subscribers"), "12 345"},
        {counter("\u00a03.4M\u2003", "subscribers"), "3.4M"},
        {counter("86", "photos") + counter("1.1K", "subscribers"), "1.1K"},
        {counter("1.1K", "subscribers") + counter("86", "photos"), "1.1K"},
        {R"(<span class="counter_type">subscribers</span>)" + counter("5", "photos"), none},
        {counter("5", "photos"), none},
        {counter("1234567890123456", "subscribers"), "1234567890123456"},
        {counter("12345678901234567", "subscribers"), none},
        {counter("   ", "subscribers"), none},
        {R"(<span class="counter_value">5 <span class="counter_type">subscribers</span>)", none},
        {"", none},
    };
    for (const auto& [page, count] : rows) EXPECT_EQ(subscriber_count(page), count) << page;
}

class ChannelCommandTest : public testing::CommandTest {
  protected:
    void SetUp() override {
        const std::string_view origin = channel_origin();
        ASSERT_TRUE(origin.starts_with("https://")) << origin;
        std::string host_port(origin.substr(8));
        const auto colon = host_port.find(':');
        host_ = host_port.substr(0, colon);
        const std::string port = colon == std::string::npos ? "443" : host_port.substr(colon + 1);
        chain_ = test::make_chain({host_});
        page_ = std::make_unique<test::TestBackend>(chain_.leaf,
                                                    std::vector<test::Cert>{chain_.intermediate});
        t_.state->web_options.extra_trust_anchors_pem = chain_.root.cert_pem;
        t_.state->web_options.connect_to = {
            fmt::format("{}:{}:127.0.0.1:{}", host_, port, page_->port())};
    }

    CommandResult count(std::string_view url) {
        return call_task("tg_subscribers", fmt::format(R"({{"url":"{}"}})", url));
    }

    std::string host_;
    test::Chain chain_;
    std::unique_ptr<test::TestBackend> page_;
};

TEST_F(ChannelCommandTest, EveryLinkFormFetchesThePage) {
    page_->on("GET", "/s/velka_news",
              test::Reply{.body = counter("2.5K", "subscribers"), .content_type = "text/html"});
    for (const char* url : {"https://t.me/velka_news/?utm=1", "https://t.me/velka_news#x",
                            "@velka_news", "velka_news"}) {
        EXPECT_EQ(count(url), "\"2.5K\"") << url;
    }
    const auto requests = page_->requests();
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.target, "/s/velka_news");
        EXPECT_EQ(r.header("user-agent"), "Mozilla/5.0");
        EXPECT_FALSE(r.has_header("authorization"));
    }
}

TEST_F(ChannelCommandTest, LinksThatNameNoChannelSendNothing) {
    for (const char* url :
         {"https://t.me/joinchat", "https://t.me/JOINCHAT/", "a-b", "a+b", "///", ""}) {
        EXPECT_EQ(count(url), "null") << url;
    }
    EXPECT_EQ(page_->request_count(), 0u);
}

TEST_F(ChannelCommandTest, WhateverGoesWrongIsNull) {
    struct Row {
        std::string_view what;
        test::Reply reply;
        std::string expected;
    };
    const std::string markers = counter("777", "subscribers");
    const Row rows[] = {
        {"error page with the markers", {.status = 404, .body = markers}, "\"777\""},
        {"page without them", {.body = "<html></html>"}, "null"},
        {"redirect, not followed",
         {.status = 302, .body = "", .headers = {{"Location", "https://" + host_ + "/s/other"}}},
         "null"},
        {"body over 2 MiB", {.body = markers + std::string(2 * 1024 * 1024, ' ')}, "null"},
        {"body of 2 MiB exactly",
         {.body = markers + std::string(2 * 1024 * 1024 - markers.size(), ' ')},
         "\"777\""},
    };
    page_->on("GET", "/s/other", test::Reply{.body = counter("1", "subscribers")});
    for (const Row& row : rows) {
        page_->on("GET", "/s/chan", row.reply);
        EXPECT_EQ(count("chan"), row.expected) << row.what;
    }
    for (const auto& r : page_->requests()) EXPECT_EQ(r.path, "/s/chan");

    // The outside host's certificate is checked against the roots, never skipped.
    t_.state->web_options.extra_trust_anchors_pem.clear();
    page_->on("GET", "/s/chan", test::Reply{.body = markers});
    EXPECT_EQ(count("chan"), "null");
}

TEST_F(ChannelCommandTest, HungServerGivesNullWithinEightSeconds) {
    using std::chrono::milliseconds;
    const auto timed = [&](std::string_view name) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(count(name), name == "fast" ? "\"1\"" : "null") << name;
        return std::chrono::steady_clock::now() - start;
    };
    // A page that answers at once gives the cost of a call around its request (a client of its
    // own, the handshake), measured on this machine as it is loaded now.
    page_->on("GET", "/s/fast", test::Reply{.body = counter("1", "subscribers")});
    page_->on("GET", "/s/hung", test::Reply{.hang = true});
    const auto around = timed("fast");
    const auto took = timed("hung");
    // The HTTP library counts its limit in whole milliseconds from a clock reading of its own,
    // taken just after this one: it may end the call a fraction of a millisecond before 8 s.
    EXPECT_GE(took, milliseconds(7999));
    // Without the time-out the call would last as long as the server holds it (30 s); the margin
    // above 8 s is for a machine loaded by parallel builds.
    EXPECT_LT(took - around, milliseconds(12000));
}

}  // namespace
}  // namespace velka::core
