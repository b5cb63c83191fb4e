#pragma once

// Starting a program that outlives this one, such as the client's own new copy after an update.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace velka::platform {

// Starts `program` (an absolute path) with `args` in a session of its own, not a child of this
// process (a second fork leaves it to init): standard streams on /dev/null, no other descriptor of
// this process inherited, the environment kept. Returns once it is started or has failed to start;
// the error is the system's text.
std::expected<void, std::string> start_detached(const std::filesystem::path& program,
                                                const std::vector<std::string>& args);

}  // namespace velka::platform
