// The names of the listed locations: every list's, kept for a client started again, and told to
// whoever listens when they change.

#include "velka/core/servers/location_book.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "temp_dir.hpp"

namespace velka::core::testing {
namespace {

api::Node node(std::string code, std::string name, std::string flag) {
    return {.code = std::move(code),
            .name = std::move(name),
            .flag = std::move(flag),
            .online = std::nullopt,
            .count = 1};
}

using Name = LocationBook::Name;

// A client started again may connect to a location of a list its page kept from before: the names
// of every list fetched are kept in the product folder; a file that is not the book's counts as
// none kept.
TEST(LocationBook, EveryListsNamesAreKeptForAClientStartedAgain) {
    TempProductDir dir;
    {
        LocationBook book;
        book.learn({node("de-1", "🇩🇪 Германия", "🇩🇪"), node("fi-1", "🇫🇮 Финляндия", "🇫🇮")});
        // Another kind's list adds to what is known.
        book.learn({node("wg-nl", "🇳🇱 Амстердам (твой)", "🇳🇱")});
        EXPECT_EQ(book.find("de-1"), (Name{"Германия", "🇩🇪"}));
    }
    const auto file = dir.product() / "locations.json";
    // [what the file holds before the start, a code, its name expected]
    const struct {
        std::optional<std::string> text;
        std::string code;
        std::optional<Name> name;
    } starts[] = {
        {std::nullopt, "fi-1", Name{"Финляндия", "🇫🇮"}},
        {std::nullopt, "wg-nl", Name{"Амстердам", "🇳🇱"}},
        {std::nullopt, "tr-1", std::nullopt},
        {"not json", "fi-1", std::nullopt},
        {R"([{"code":"fi-1"}])", "fi-1", std::nullopt},
    };
    for (const auto& start : starts) {
        if (start.text) std::ofstream(file) << *start.text;
        const LocationBook book;
        EXPECT_EQ(book.find(start.code), start.name)
            << start.code << " " << start.text.value_or("");
    }
}

TEST(LocationBook, ListenersHearOfEachChangeUntilTheyEnd) {
    TempProductDir dir;
    LocationBook book;
    int heard = 0;
    auto unlisten = book.listen([&heard] { ++heard; });
    // [a list learnt, changes heard in all]
    const struct {
        std::vector<api::Node> list;
        int heard;
    } lists[] = {
        {{node("de-1", "Германия", "🇩🇪")}, 1},
        // Nothing new: nothing heard.
        {{node("de-1", "Германия", "🇩🇪")}, 1},
        {{node("de-1", "Германия (Франкфурт)", "🇩🇪")}, 2},
        {{node("de-1", "Германия (Франкфурт)", "🇩🇪"), node("fi-1", "Финляндия", "🇫🇮")}, 3},
    };
    for (const auto& list : lists) {
        book.learn(list.list);
        EXPECT_EQ(heard, list.heard) << list.list.size();
    }
    EXPECT_EQ(book.find("de-1"), (Name{"Германия (Франкфурт)", "🇩🇪"}));
    unlisten();
    book.learn({node("tr-1", "Турция", "🇹🇷")});
    EXPECT_EQ(heard, 3);
}

}  // namespace
}  // namespace velka::core::testing
