#pragma once

// A private scratch folder for one test, so that tests running in parallel never share files.

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace velka::test {

// A fresh 0700 folder under the system's temporary folder, removed with everything in it.
struct TempDir {
    std::filesystem::path path;

    TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
    // Under `base` instead: /var/tmp for what a contained child must see, which /tmp hides.
    explicit TempDir(const std::filesystem::path& base) {
        std::string tmpl = (base / "velka-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

}  // namespace velka::test
