/*
 * Checks that the machine id file is turned into a repeatable GUID that does not show the raw id,
 * and that the host name and system description can be read.
 */
#include "velka/platform/device_identity.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "velka/test_support/temp_dir.hpp"
#include "velka/test_support/text_shape.hpp"

using namespace velka::platform;
namespace fs = std::filesystem;

TEST(DeviceIdentity, MachineIdIsHashedIntoAGuid) {
    const velka::test::TempDir tmp;
    const fs::path& dir = tmp.path;
    // The same file is rewritten each time, so only its content can change the result; the
    // temporary stream closes before the file is read.
    auto guid_of = [&](const std::string& content) {
        std::ofstream(dir / "machine-id", std::ios::trunc) << content;
        return machine_guid(dir / "machine-id");
    };
    const std::string id = "0123456789abcdef0123456789abcdef";
    const auto plain = guid_of(id + "\n");
    ASSERT_TRUE(plain);
    EXPECT_TRUE(velka::test::has_shape(*plain, "%%%%%%%%-%%%%-%%%%-%%%%-%%%%%%%%%%%%")) << *plain;
    EXPECT_EQ(plain->find(id.substr(0, 8)), std::string::npos);  // not the raw id
    EXPECT_EQ(guid_of("  " + id + " \t\n"), plain);              // trimmed before hashing
    EXPECT_NE(guid_of("fedcba9876543210fedcba9876543210"), plain);
    // A blank file gives an empty string and a missing one nullopt, so callers can tell the two
    // apart.
    EXPECT_EQ(guid_of(" \n"), "");
    EXPECT_EQ(machine_guid(dir / "missing"), std::nullopt);
}

TEST(DeviceIdentity, HostAndSystemAreDescribed) {
    EXPECT_TRUE(host_name().has_value());
    auto os = os_description();
    ASSERT_TRUE(os);
    EXPECT_TRUE(os->starts_with("Linux ")) << *os;
}
