#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <latch>
#include <thread>
#include <vector>

#include "gtk/desktop_notifications.hpp"
#include "velka/platform/process.hpp"

namespace velka::app {
namespace {

TEST(DesktopNotice, BodyStaysPlainText) {
    const std::string body = R"(<a href="https://x">link</a> <img src="y"/> & <b>'b'</b>)";
    EXPECT_EQ(plain_notice_body(body, false), body);
    EXPECT_EQ(plain_notice_body(body, true),
              "&lt;a href=&quot;https://x&quot;&gt;link&lt;/a&gt; &lt;img src=&quot;y&quot;/&gt; "
              "&amp; &lt;b&gt;&apos;b&apos;&lt;/b&gt;");
    EXPECT_EQ(plain_notice_body("Ответ поддержки", true), "Ответ поддержки");
    EXPECT_EQ(plain_notice_body(std::string_view("a\0b", 3).substr(0, 1), true), "a");
}

// GLib's criticals and warnings of this process, counted instead of printed.
std::atomic<int> g_criticals{0};

GLogWriterOutput count_criticals(GLogLevelFlags level, const GLogField* fields, gsize n_fields,
                                 gpointer) {
    if (level & G_LOG_LEVEL_CRITICAL) {
        ++g_criticals;
        for (gsize i = 0; i < n_fields; ++i)
            if (g_strcmp0(fields[i].key, "MESSAGE") == 0 && fields[i].length < 0)
                std::fprintf(stderr, "critical: %s\n", static_cast<const char*>(fields[i].value));
    }
    return G_LOG_WRITER_HANDLED;
}

// Notices are shown on worker threads, several at once when the page announces a burst (a
// sign-in that finds news and a reply). libnotify keeps one connection for the process; shown
// together where no notification server answers, they must each fail cleanly, without GLib's
// criticals of a connection let go twice. On a session bus of this test's own, with no server.
TEST(DesktopNotice, ABurstFromManyThreadsWithoutAServer) {
    platform::SpawnOptions bus;
    bus.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
    bus.own_process_group = true;
    bus.die_with_parent = true;
    bus.pipe_stderr = false;
    auto daemon = platform::system_process_runner().spawn(bus);
    ASSERT_TRUE(daemon) << daemon.error();
    const platform::UniqueFd out = (*daemon)->take_stdout();
    std::string address;
    for (char c; ::read(out.get(), &c, 1) == 1 && c != '\n';) address.push_back(c);
    ASSERT_FALSE(address.empty()) << "no session bus";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    g_log_set_writer_func(count_criticals, nullptr, nullptr);
    ASSERT_TRUE(init_desktop_notifications("velka-notice-test"));

    constexpr int kThreads = 16;
    for (int round = 0; round < 8 && g_criticals == 0; ++round) {
        std::latch start(kThreads);
        std::atomic<int> shown{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&] {
                start.arrive_and_wait();
                shown += show_desktop_notification("Velka VPN", "Оператор ответил вам").has_value();
            });
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(shown, 0) << "a notice was shown with no server on the bus";
    }
    EXPECT_EQ(g_criticals, 0);
}

}  // namespace
}  // namespace velka::app
