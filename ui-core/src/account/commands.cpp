// The account's commands so far: the stored logins, the sign-in state and sign-out.

#include "velka/core/commands.hpp"

#include "velka/core/account/credentials.hpp"
#include "velka/core/app_handle.hpp"
#include "velka/core/app_state.hpp"

namespace velka::core {
namespace {

using enum CommandThread;

CommandResult get_login(AppHandle& app, const CommandArgs&) {
    return get_login_reply(*app.state.credential_store);
}

CommandResult get_remembered(AppHandle& app, const CommandArgs&) {
    return get_remembered_reply(*app.state.credential_store);
}

CommandResult logout_cmd(AppHandle& app, const CommandArgs&) {
    return logout(app.state);
}

// True when a token or stored credentials exist; the token's validity is not tested.
CommandResult auth_state(AppHandle& app, const CommandArgs&) {
    if (app.state.session_token_slot.get()) return reply_bool(true);
    return reply_bool(load_credentials(*app.state.credential_store).has_value());
}

}  // namespace

std::vector<CommandEntry> account_commands() {
    return {
        {"auth_state", Main, {}, auth_state},
        {"get_login", Main, {}, get_login},
        {"get_remembered", Main, {}, get_remembered},
        {"logout", Main, {}, logout_cmd},
    };
}

}  // namespace velka::core
