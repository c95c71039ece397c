// Runs a script against an environment: every call goes through Environment::Invoke, so
// argument checking is the same for the host's functions and a plug-in's.
#pragma once

#include <string_view>

#include "host/environment.h"
#include "host/script/script_error.h"
#include "plugin/avisynth.h"

namespace velmor::host {

// The value of the script's last expression statement. Every failure, including an
// AvisynthError raised by a called function (message kept as it was), is thrown as ScriptError
// with the line it happened on. Strings in the result are owned by env.
AVSValue EvaluateScript(Environment& env, std::string_view text);

}  // namespace velmor::host
