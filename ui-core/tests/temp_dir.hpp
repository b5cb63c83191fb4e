#pragma once

#include <stdlib.h>

#include <filesystem>

#include "velka/test_support/temp_dir.hpp"

namespace velka::core::testing {

using velka::test::TempDir;

// A temporary product folder: LOCALAPPDATA points at a fresh folder for the life of the object.
struct TempProductDir : TempDir {
    TempProductDir() { ::setenv("LOCALAPPDATA", path.c_str(), 1); }
    ~TempProductDir() { ::unsetenv("LOCALAPPDATA"); }
    std::filesystem::path product() const { return path / "VelkaVPN"; }
};

}  // namespace velka::core::testing
