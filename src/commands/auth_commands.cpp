/*
 * Serves the sign-in commands by handing the shared AuthState to the service functions and
 * answering with what they give. Each handler fetches the state first, and rejects the call before
 * any service work starts if it was never registered.
 */
#include "commands/auth_commands.hpp"

#include "commands/answers.hpp"
#include "commands/arguments.hpp"
#include "service/auth_state.hpp"
#include "service/sign_in.hpp"

namespace zolmi::commands {

void begin_sign_in_task(fw::Invoke call) {
    auto auth = injected_state<service::AuthState>(call, "state");
    if (!auth) return reject(call, auth.error());
    // The first star opens the Result and the second the shared pointer; the local `auth` keeps
    // the state object alive until this call returns.
    answer_chain(call, service::begin_sign_in(injected_app(call), **auth));
}

void handle_get_auth_state(fw::Invoke& call) {
    auto auth = injected_state<service::AuthState>(call, "state");
    if (!auth) return reject(call, auth.error());
    answer_value(call, service::auth_status_snapshot(**auth));
}

void handle_sign_out(fw::Invoke& call) {
    auto auth = injected_state<service::AuthState>(call, "state");
    if (!auth) return reject(call, auth.error());
    answer_chain(call, service::clear_desktop_session(**auth, injected_app(call)));
}

}  // namespace zolmi::commands
