/*
 * Runs the tray: it paints the icon, writes the tooltip and translates menu ids into events.
 * set_state raises generation_, stores what is known of the connection and, when connected, starts
 * a repeating pulse that swaps two frames and renews the tooltip. Each pulse carries the
 * generation it was started under and returns false once another state has been set. Icon calls
 * run under paint_mutex_, while the data for the tooltip sits behind small mutexes of its own.
 */
#include "velka/core/shell/tray.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <tuple>

namespace velka::core {

// Repaints the image in one fixed colour and keeps its shape through the alpha channel, which k
// scales. With k = 0.32 an alpha of 255 becomes 81.6 and is stored as 81.
RgbaImage make_frame(const RgbaImage& image, float k) {
    RgbaImage out{image.width, image.height, std::vector<std::uint8_t>(image.rgba.size())};
    for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
        const std::uint8_t alpha = image.rgba[i + 3];
        if (alpha == 0) continue;  // stays 0, 0, 0, 0
        const float scaled = std::clamp(static_cast<float>(alpha) * k, 0.0f, 255.0f);
        out.rgba[i] = 216;
        out.rgba[i + 1] = 24;
        out.rgba[i + 2] = 28;
        out.rgba[i + 3] = static_cast<std::uint8_t>(scaled);
    }
    return out;
}

// Units step by 1000, not 1024: 999 stays in bytes, and 2340000 is shown as 2.3 of the megabyte
// unit.
std::string format_bytes(std::uint64_t n) {
    const double v = static_cast<double>(n);
    if (n < 1000) return fmt::format("{} Б", n);
    if (n < 1'000'000) return fmt::format("{:.0f} КБ", v / 1e3);
    if (n < 1'000'000'000) return fmt::format("{:.1f} МБ", v / 1e6);
    return fmt::format("{:.2f} ГБ", v / 1e9);
}

// Hours appear only once there is one: 75 gives 01:15 and 3661 gives 1:01:01.
std::string format_duration(std::uint64_t s) {
    if (s < 3600) return fmt::format("{:02}:{:02}", s / 60, s % 60);
    return fmt::format("{}:{:02}:{:02}", s / 3600, (s % 3600) / 60, s % 60);
}

std::string tray_name(std::string_view flag, std::string_view country) {
    if (!flag.empty() && !country.empty()) return fmt::format("{} {}", flag, country);
    if (!flag.empty()) return std::string(flag);
    if (!country.empty()) return std::string(country);
    return "Подключено";
}

// The object has to be owned by a shared_ptr, because set_state calls shared_from_this, which
// throws for an object without such an owner.
std::shared_ptr<TrayState> TrayState::create(TrayIcon& icon, RgbaImage idle_image,
                                             TrayEnvironment env) {
    return std::shared_ptr<TrayState>(new TrayState(icon, std::move(idle_image), std::move(env)));
}

// The frames are made from the member idle_image_, as the parameter has already been moved from;
// that member must therefore stay declared before both frames.
TrayState::TrayState(TrayIcon& icon, RgbaImage idle_image, TrayEnvironment env)
    : icon_(icon),
      idle_image_(std::move(idle_image)),
      frame_a_(make_frame(idle_image_, 1.0f)),
      frame_b_(make_frame(idle_image_, 0.32f)),
      env_(std::move(env)) {}

void TrayState::set_state(bool connected, std::string country, std::string flag,
                          std::chrono::system_clock::time_point since) {
    // Painting holds paint_mutex_ together with the generation check, so a superseded animation
    // tick can never repaint over the state named here.
    std::unique_lock paint(paint_mutex_);
    // From here on a pulse of the previous state fails its generation check.
    const std::uint64_t g = ++generation_;
    if (connected) {
        {
            std::lock_guard lock(country_mutex_);
            country_ = std::move(country);
        }
        {
            std::lock_guard lock(flag_mutex_);
            flag_ = std::move(flag);
        }
        bool another;
        {
            std::lock_guard lock(since_mutex_);
            another = connected_since_ != since;
            connected_since_ = since;
        }
        // A new start time means a new connection, so its totals begin at zero. Calling again with
        // the same time, for instance to change the country, keeps them. A disconnect clears the
        // time, so the next connect counts as new.
        if (another) set_counters(0, 0);
        icon_.set_image(frame_a_);
        // Released before the timer is set up, since pulse locks paint_mutex_ itself and would
        // block if its first tick ran inside this call.
        paint.unlock();
        env_.repeat(kTrayFramePeriod,
                    [self = shared_from_this(), g, tick = std::uint64_t{0}]() mutable {
                        return self->pulse(g, tick++);
                    });
    } else {
        {
            std::lock_guard lock(since_mutex_);
            connected_since_.reset();
        }
        icon_.set_image(idle_image_);
        icon_.set_tooltip(kIdleTooltip);
    }
}

void TrayState::set_counters(std::uint64_t rx_bytes, std::uint64_t tx_bytes) {
    std::lock_guard lock(counters_mutex_);
    counters_ = {rx_bytes, tx_bytes};
}

// Copies each value under its own lock, one lock at a time, and formats with none held. The parts
// may come from slightly different moments.
std::string TrayState::connected_tooltip() {
    std::uint64_t rx, tx;
    {
        std::lock_guard lock(counters_mutex_);
        std::tie(rx, tx) = counters_;
    }
    std::string country, flag;
    std::optional<std::chrono::system_clock::time_point> since;
    {
        std::lock_guard lock(country_mutex_);
        country = country_;
    }
    {
        std::lock_guard lock(flag_mutex_);
        flag = flag_;
    }
    {
        std::lock_guard lock(since_mutex_);
        since = connected_since_;
    }
    std::uint64_t seconds = 0;
    if (since) {
        const auto elapsed = env_.now() - *since;
        // A clock set back gives a negative span; it is raised to 0 before the cast, which would
        // otherwise turn it into a huge number.
        seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
    }
    return fmt::format("{}\n↓ {}   ↑ {}\n⏱ {}", tray_name(flag, country), format_bytes(rx),
                       format_bytes(tx), format_duration(seconds));
}

bool TrayState::pulse(std::uint64_t g, std::uint64_t tick) {
    {
        std::lock_guard paint(paint_mutex_);
        if (generation_.load() != g) return false;
        icon_.set_image(tick % 2 == 0 ? frame_a_ : frame_b_);
    }
    // The tooltip is renewed on ticks 0, 5, 10 and so on. It is built without the paint lock, so
    // set_state may run meanwhile; the second generation check keeps an outdated text from
    // replacing the new one.
    if (tick % 5 == 0) {
        std::string tooltip = connected_tooltip();
        std::lock_guard paint(paint_mutex_);
        if (generation_.load() != g) return false;
        icon_.set_tooltip(tooltip);
    }
    return true;
}

const std::vector<TrayMenuItem>& tray_menu() {
    static const std::vector<TrayMenuItem> kMenu{
        {"show", "Показать"},     {"connect", "Подключить"}, {"disconnect", "Отключить"},
        {"support", "Поддержка"}, {"account", "Профиль"},    {"", ""},
        {"quit", "Выход"},
    };
    return kMenu;
}

std::optional<std::string_view> tray_menu_event(std::string_view id) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kEvents{{
        {"connect", "tray:connect"},
        {"disconnect", "tray:disconnect"},
        {"support", "tray:open-support"},
        {"account", "tray:open-account"},
    }};
    for (const auto& [item, event] : kEvents)
        if (item == id) return event;
    return std::nullopt;
}

// An id without an event, such as show or quit, gives the default action. For an id with one, a
// signed-out user gets the window and the event is withheld; a signed-in user gets the event
// alone.
TrayMenuAction tray_menu_action(std::string_view id, bool signed_in) {
    const auto event = tray_menu_event(id);
    if (!event) return {};
    if (!signed_in) return {.show_window = true, .event = std::nullopt};
    return {.show_window = false, .event = event};
}

}  // namespace velka::core
