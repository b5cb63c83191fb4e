#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace velka::core::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "velka-core-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// A temporary product folder: LOCALAPPDATA points at a fresh folder for the life of the object.
struct TempProductDir : TempDir {
    TempProductDir() { ::setenv("LOCALAPPDATA", path.c_str(), 1); }
    ~TempProductDir() { ::unsetenv("LOCALAPPDATA"); }
    std::filesystem::path product() const { return path / "VelkaVPN"; }
};

}  // namespace velka::core::testing
