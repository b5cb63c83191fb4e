/*
 * Checks that a host name is trimmed, Unicode spaces included, before it gets its system suffix,
 * with no label when nothing remains, and that the model text is one shared string.
 */
#include "velka/core/shell/machine_description.hpp"

#include <gtest/gtest.h>

using namespace velka::core;

TEST(MachineDescription, DeviceLabel) {
    struct {
        std::optional<std::string_view> name;
        std::optional<std::string> label;
    } cases[] = {
        {"DESKTOP-1", "DESKTOP-1 (Linux)"},
        {"  host \t", "host (Linux)"},
        {"\u3000host\u00a0", "host (Linux)"},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(device_label_for(c.name), c.label);
}

TEST(MachineDescription, VersionIsComputedOnceAndShared) {
    const std::string& first = device_model();
    // The system's own name, never the Windows text.
    EXPECT_TRUE(first.starts_with("Linux")) << first;
    // Comparing addresses instead of text shows that both calls return the same stored string.
    EXPECT_EQ(&device_model(), &first);
}
