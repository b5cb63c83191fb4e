#pragma once

// The tray icon's state: idle, or connected with a pulsing red icon and a tooltip that shows the
// location, the traffic and the time connected. The shell draws the icon; this file decides what
// it shows and when. It draws what others announce and asks nobody: the tunnel's watch sets it
// from its record, so its time counts from the tunnel's own start, the one the page shows, and the
// traffic meter tells it the counters it reads from the service.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velka::core {

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // four bytes a pixel: red, green, blue, alpha
};

// A red silhouette of the image with its alpha scaled by k.
RgbaImage make_frame(const RgbaImage& image, float k);

// Decimal units, 1000 a step: "999 Б", "2 КБ", "1.2 МБ", "1.00 ГБ".
std::string format_bytes(std::uint64_t n);

// "MM:SS" below an hour, "H:MM:SS" from an hour on.
std::string format_duration(std::uint64_t seconds);

// The location line of the tooltip: "{flag} {country}", either alone, or "Подключено".
std::string tray_name(std::string_view flag, std::string_view country);

inline constexpr std::string_view kIdleTooltip = "Velka VPN";

// The tray icon as the shell implements it. Calls may come from any thread.
class TrayIcon {
  public:
    virtual ~TrayIcon() = default;
    virtual void set_image(const RgbaImage& image) = 0;
    virtual void set_tooltip(std::string_view text) = 0;
};

// A frame of the pulse stays this long; the tooltip is renewed every fifth frame.
inline constexpr std::chrono::milliseconds kTrayFramePeriod{700};

// What the animation needs from outside: a timer and the wall clock.
struct TrayEnvironment {
    // Calls `tick` soon, then again a period after each call for as long as it answers true. The
    // shell runs it on the thread that already paints the icon, so a frame wakes no other.
    std::function<void(std::chrono::milliseconds period, std::function<bool()> tick)> repeat;
    std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
};

class TrayState : public std::enable_shared_from_this<TrayState> {
  public:
    static std::shared_ptr<TrayState> create(TrayIcon& icon, RgbaImage idle_image,
                                             TrayEnvironment env);

    // Moves the tray to the named state and supersedes any running animation; connected, the
    // tooltip's time counts from `since`. Another connection (another start) shows no traffic
    // until its counters are told.
    void set_state(bool connected, std::string country, std::string flag,
                   std::chrono::system_clock::time_point since);
    // The tunnel's counters as last read: the tooltip shows them from its next renewal.
    void set_counters(std::uint64_t rx_bytes, std::uint64_t tx_bytes);

    std::uint64_t generation() const { return generation_.load(); }
    const RgbaImage& idle_image() const { return idle_image_; }

  private:
    TrayState(TrayIcon& icon, RgbaImage idle_image, TrayEnvironment env);
    // One frame of the animation that `generation` started; false once it is superseded.
    bool pulse(std::uint64_t generation, std::uint64_t tick);
    std::string connected_tooltip();

    TrayIcon& icon_;
    RgbaImage idle_image_;
    RgbaImage frame_a_;
    RgbaImage frame_b_;
    TrayEnvironment env_;
    std::mutex paint_mutex_;
    std::atomic<std::uint64_t> generation_{0};
    std::mutex since_mutex_;
    std::optional<std::chrono::system_clock::time_point> connected_since_;
    std::mutex country_mutex_;
    std::string country_;
    std::mutex flag_mutex_;
    std::string flag_;
    std::mutex counters_mutex_;
    std::pair<std::uint64_t, std::uint64_t> counters_{0, 0};
};

// The tray menu, in order: item id and label; an empty id is a separator.
struct TrayMenuItem {
    std::string_view id;
    std::string_view label;
};
const std::vector<TrayMenuItem>& tray_menu();

// The page event of a menu item, or nothing for "show", "quit" and unknown ids.
std::optional<std::string_view> tray_menu_event(std::string_view id);

// What picking a page item of the menu does: its event for the main screen, which only a
// signed-in page shows; signed out, the window instead, whose sign-in screen is the way on.
struct TrayMenuAction {
    bool show_window = false;
    std::optional<std::string_view> event;
};
TrayMenuAction tray_menu_action(std::string_view id, bool signed_in);

}  // namespace velka::core
