#include "velka/core/shell/machine_description.hpp"

#include <gtest/gtest.h>

using namespace velka::core;

TEST(MachineDescription, VerOutputParsing) {
    struct {
        std::string_view output;
        const char* version;
    } cases[] = {
        {"\r\nMicrosoft Windows [Version 10.0.19045.4291]\r\n", "Windows 10.0.19045.4291"},
        {"Microsoft Windows [Version  10.0.22631.3447 ] [Version 1]", "Windows 10.0.22631.3447"},
        {"Microsoft Windows [Versión 10.0.19045.4291]", "Windows Desktop"},
        {"Microsoft Windows [Version 10.0.19045", "Windows Desktop"},
        {"", "Windows Desktop"},
        {"[Version \xFF]", "Windows \xEF\xBF\xBD"},
    };
    for (auto& c : cases) EXPECT_EQ(parse_ver_output(c.output), c.version) << c.output;
}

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
    const std::string& first = windows_version();
    // The system's own name, never the Windows text.
    EXPECT_TRUE(first.starts_with("Linux")) << first;
    EXPECT_EQ(&windows_version(), &first);
}
