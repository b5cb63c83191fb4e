#pragma once

// The fixture of the command tests: the real command table on a TestApp, called as the page calls
// it. Compiled once, into the velka_core_testing library.

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "test_app.hpp"
#include "velka/core/command_table.hpp"

namespace velka::core::testing {

// The real command table on a TestApp, called as the page calls it.
class CommandTest : public ::testing::Test {
  protected:
    CommandTest();

    // A main-thread command: its reply comes before the dispatch returns.
    CommandResult call(std::string_view name, std::string_view args = "{}");
    // A task command: nothing is answered before its task runs, which this then does.
    CommandResult call_task(std::string_view name, std::string_view args = "{}");

    TestApp t_;
    const CommandTable table_;

  private:
    // Calls `name` as the page does; the reply lands in `reply` whenever it comes.
    void dispatch(std::string_view name, std::string_view args,
                  std::optional<CommandResult>& reply);
};

}  // namespace velka::core::testing
