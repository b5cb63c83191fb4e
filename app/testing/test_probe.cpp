/*
 * Drives the shell's web page from a list of scripted steps, using GLib's main loop. Attaching
 * reads the whole list into one heap-allocated Probe and listens for load events; the first
 * finished load starts the run. From then on next_step takes one step off the queue, and whatever
 * completes that step (a script's callback, a timer, a load event or the step itself) reports and
 * calls next_step again. At most one step is therefore in flight, which is why a single label and
 * a single load flag are enough.
 */
#include "test_probe.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>

#include "gtk/main_window.hpp"

namespace velka::app {
namespace {

// Passed as the user data of each callback here. The steps are consumed from the front;
// page_loaded separates the entry page's first finished load from later ones, which count only
// while waiting_for_load is set.
struct Probe {
    MainWindow* window;
    std::function<void(std::string_view)> pick_tray_item;
    std::function<bool()> tray_present;
    std::deque<std::string> steps;
    std::string eval_label;  // of the script running now
    bool page_loaded = false;
    bool waiting_for_load = false;
};

void say(const std::string& line) {
    // Flushed per line because stdout on a pipe is block-buffered, and a reader waiting for this
    // reply would otherwise not see it.
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

void next_step(Probe* probe);

// The shell's navigation rules are the window's handler of "decide-policy" (connected with the
// window as its data); blocked, WebKit's own default lets a load through. Only the probe's foreign
// page goes past them, to show that the bridge refuses it on its own.
void set_navigation_rules(Probe* probe, bool active) {
    // Only the signal and the data pointer are compared, so the zero and null arguments below are
    // ignored and handlers connected with other data stay active.
    const auto mask = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA);
    const guint signal = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    WebKitWebView* view = probe->window->web_view();
    const guint matched = active ? g_signal_handlers_unblock_matched(view, mask, signal, 0, nullptr,
                                                                     nullptr, probe->window)
                                 : g_signal_handlers_block_matched(view, mask, signal, 0, nullptr,
                                                                   nullptr, probe->window);
    // Both calls return how many handlers matched. A count other than one is reported, but the run
    // goes on.
    if (matched != 1) say("probe navigation-rules error the window's handler was not found");
}

void after_eval(GObject* source, GAsyncResult* result, gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    const std::string& label = probe->eval_label;
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    // Null means the script threw or its promise was rejected; the run reports that and still
    // continues.
    if (!value) {
        say("probe " + label + " error " + (error ? error->message : "?"));
        g_clear_error(&error);
    } else {
        // A script that returns nothing yields undefined, which JSON cannot express, so it is
        // printed as null.
        char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        say("probe " + label + " ok " + (json ? json : "null"));
        g_free(json);
        g_object_unref(value);
    }
    next_step(probe);
}

void next_step(Probe* probe) {
    if (probe->steps.empty()) return say("probe done");
    const std::string step = probe->steps.front();
    probe->steps.pop_front();
    // For "eval ready return 1;" the verb is "eval" and the rest "ready return 1;", which the eval
    // branch splits again into label "ready" and body "return 1;". Without a space the whole line
    // is the verb.
    const auto space = step.find(' ');
    const std::string verb = step.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : step.substr(space + 1);
    if (verb == "eval") {
        const auto gap = rest.find(' ');
        probe->eval_label = rest.substr(0, gap);
        const std::string body = gap == std::string::npos ? "" : rest.substr(gap + 1);
        webkit_web_view_call_async_javascript_function(probe->window->web_view(), body.c_str(), -1,
                                                       nullptr, nullptr, nullptr, nullptr,
                                                       after_eval, probe);
    } else if (verb == "load") {
        // The rules stay blocked until on_load_changed sees this load finish, and that handler
        // also runs the next step.
        probe->waiting_for_load = true;
        set_navigation_rules(probe, false);
        webkit_web_view_load_uri(probe->window->web_view(), rest.c_str());
    } else if (verb == "menu") {
        // The reply says only that the pick was made: an unknown ID also gets "ok null".
        probe->pick_tray_item(rest);
        say("probe menu-" + rest + " ok null");
        next_step(probe);
    } else if (verb == "tray") {
        // Waits until the shell sees the tray as `rest` ("true" or "false") says.
        g_timeout_add(
            50,
            [](gpointer data) -> gboolean {
                // The timer owns this pair and frees it on the tick that ends the wait. There is
                // no deadline, so an unmet condition polls every 50 ms for good.
                auto* wanted = static_cast<std::pair<Probe*, std::string>*>(data);
                const bool want = wanted->second == "true";
                if (wanted->first->tray_present() != want) return G_SOURCE_CONTINUE;
                say("probe tray-" + wanted->second + " ok " + wanted->second);
                next_step(wanted->first);
                delete wanted;
                return G_SOURCE_REMOVE;
            },
            new std::pair<Probe*, std::string>(probe, rest));
    } else if (verb == "await") {
        // Announced before the first check, so the reader knows it may now act and then create the
        // file.
        say("probe await " + rest);
        g_timeout_add(
            50,
            [](gpointer data) -> gboolean {
                auto* wanted = static_cast<std::pair<Probe*, std::string>*>(data);
                // Only existence counts, so a file already there ends the wait on the first tick.
                if (!std::filesystem::exists(wanted->second)) return G_SOURCE_CONTINUE;
                next_step(wanted->first);
                delete wanted;
                return G_SOURCE_REMOVE;
            },
            new std::pair<Probe*, std::string>(probe, rest));
    } else {
        say("probe " + verb + " error unknown step");
        next_step(probe);
    }
}

// WebKit can report the entry page finished while its module scripts are still to run (the
// document still "interactive"); the steps wait for the page's load event, which follows them.
constexpr const char* kUntilPageLoaded =
    "if (document.readyState !== 'complete') "
    "await new Promise(r => window.addEventListener('load', r, {once: true})); return null;";

void after_page_loaded(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    if (!value) {
        say(std::string("probe page error ") + (error ? error->message : "?"));
        g_clear_error(&error);
    } else {
        g_object_unref(value);
    }
    // The steps start even if the wait for the page failed.
    next_step(static_cast<Probe*>(data));
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    if (event != WEBKIT_LOAD_FINISHED) return;
    if (!probe->page_loaded) {
        // Set before the script starts, so that a further finished load is not taken for the entry
        // page again.
        probe->page_loaded = true;
        webkit_web_view_call_async_javascript_function(view, kUntilPageLoaded, -1, nullptr, nullptr,
                                                       nullptr, nullptr, after_page_loaded, probe);
        return;
    }
    if (probe->waiting_for_load) {
        probe->waiting_for_load = false;
        // Restored before the next step, so the steps that follow run under the shell's own rules.
        set_navigation_rules(probe, true);
        say(std::string("probe load ok \"") + webkit_web_view_get_uri(view) + "\"");
        next_step(probe);
    }
}

}  // namespace

void attach_test_probe(const StartedShell& shell) {
    const char* path = std::getenv("VELKA_TEST_PROBE");
    if (!path) return;
    auto* probe = new Probe{.window = &shell.window,
                            .pick_tray_item = shell.pick_tray_item,
                            .tray_present = shell.tray_present,
                            .steps = {},
                            .eval_label = {}};  // lives as long as the process
    // A file that cannot be opened gives no steps, and the run prints just "probe done" once the
    // page has loaded.
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) probe->steps.push_back(line);
    // Must be connected before the entry page finishes loading; a missed event would leave the
    // steps unstarted.
    g_signal_connect(shell.window.web_view(), "load-changed", G_CALLBACK(on_load_changed), probe);
}

}  // namespace velka::app
