#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "velka/platform/user_files.hpp"

namespace velka::service {

// A copy is refused above this size; all copies of one configuration together above the second.
inline constexpr std::size_t kMaxInputFileBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxInputBytes = 256 * 1024 * 1024;

// Copies the files one configuration reads into the service's folder `inputs_dir` (root's own,
// emptied when the tunnel stops), each read with the rights of `reader` (the served user; the
// service's own rights when it serves root alone) through `platform::copy_user_file`, and made
// readable for `singbox_user` (a contained sing-box's user; none when sing-box runs with the
// service's own rights). A source named twice is copied once. Copies keep their file name's
// extension, from which sing-box tells a rule set's format.
class InputCopier {
  public:
    // `bounds` limit each file's copy and let the caller cut the copying short.
    InputCopier(std::filesystem::path inputs_dir, std::optional<platform::FileReader> reader,
                std::optional<platform::UserId> singbox_user, platform::ReadBounds bounds = {})
        : dir_(std::move(inputs_dir)),
          reader_(std::move(reader)),
          singbox_user_(singbox_user),
          bounds_(bounds) {}

    // The copy's path, or the reason the file was refused.
    std::expected<std::string, std::string> copy(const std::string& source);

    // Set once a file's copy did not finish in time (NoAnswer) or the copying was interrupted:
    // then no further file is copied, and the configuration's error is only a consequence.
    std::optional<platform::UserFileError::Kind> cut_short() const { return cut_short_; }

  private:
    std::filesystem::path dir_;
    std::optional<platform::FileReader> reader_;
    std::optional<platform::UserId> singbox_user_;
    platform::ReadBounds bounds_;
    std::optional<platform::UserFileError::Kind> cut_short_;
    std::size_t copied_bytes_ = 0;
    std::size_t count_ = 0;
    std::map<std::string, std::string> done_;
};

// Removes every copy and leaves `inputs_dir` an empty folder of root's own, which `singbox_user`
// (when there is one) may enter and list.
void clear_inputs(const std::filesystem::path& inputs_dir,
                  std::optional<platform::UserId> singbox_user);

}  // namespace velka::service
