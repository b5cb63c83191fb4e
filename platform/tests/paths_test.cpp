/*
 * Changes environment variables step by step and checks that the data folder falls back from one
 * to the next, and that logs go below it unless a service folder is set.
 */
#include "velka/platform/paths.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

using namespace velka::platform;

TEST(Paths, ProductFolderPrefersLocalAppDataThenXdgThenHome) {
    setenv("HOME", "/home/u", 1);
    setenv("LOCALAPPDATA", "/lad", 1);
    setenv("XDG_DATA_HOME", "/xdg", 1);
    EXPECT_EQ(product_dir(), "/lad/VelkaVPN");
    unsetenv("LOCALAPPDATA");
    EXPECT_EQ(product_dir(), "/xdg/VelkaVPN");
    setenv("XDG_DATA_HOME", "relative", 1);  // a relative folder is not trusted
    EXPECT_EQ(product_dir(), "/home/u/.local/share/VelkaVPN");
    EXPECT_EQ(log_dir_for("app"), "/home/u/.local/share/VelkaVPN/logs");
    setenv("VELKA_SERVICE_DIR", "/srv/v", 1);
    EXPECT_EQ(log_dir_for("singbox"), "/srv/v/logs");
}
