#pragma once

// The sign-in commands: their bodies are the service client's
// (service/sign_in.hpp, service/auth_state.hpp); the handlers take the
// injected values and answer.

#include "platform/framework/invoke.hpp"

namespace zolmi::commands {

// Asynchronous; `app` and `state` (AuthState) injected; answers null or the
// error with its causes.
void begin_sign_in_task(platform::framework::Invoke call);

// `state` injected; answers the AuthStatusDto.
void handle_get_auth_state(platform::framework::Invoke& call);

// `app` and `state` injected; answers null or the error with its causes.
void handle_sign_out(platform::framework::Invoke& call);

}  // namespace zolmi::commands
