// SPDX-License-Identifier: MIT
// Runs a script against an environment: every call goes through Environment::Invoke, so
// argument checking is the same for the host's functions and a plug-in's.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/environment.h"
#include "host/script/script_error.h"
#include "plugin/avisynth.h"

namespace velmor::host {

// The value of the script's last expression statement. Every failure, including an
// AvisynthError raised by a called function (message kept as it was), is thrown as ScriptError
// with the line it happened on. Strings in the result are owned by env.
AVSValue EvaluateScript(Environment& env, std::string_view text);

// The script's variables after a run: name as first assigned, final value; in the order of their
// first assignment.
using ScriptVariables = std::vector<std::pair<std::string, AVSValue>>;

// One call of the script that gave a clip: the function's name as written, its arguments as
// evaluated, and the clip, so that a tool can tell which call made a clip and with what (a
// report's header names the mask's mode and its source's file).
struct ClipCall {
  std::string name;
  std::vector<AVSValue> positional;  // a method's object first
  std::vector<NamedArgument> named;
  AVSValue result;
};

// What a run leaves besides its value, for tools that show a script's parts (velmor-run's
// preview).
struct ScriptDetails {
  ScriptVariables variables;
  // The call the script's value came from (the last of a method chain), as written, with its
  // positional arguments (a method's object first); empty when the value is not a call's.
  std::string finalCall;
  std::vector<AVSValue> finalArguments;
  // Every call that gave a clip, in the order made.
  std::vector<ClipCall> clipCalls;
};

// The call among details.clipCalls that made clip; null when none did.
const ClipCall* CallThatMade(const ScriptDetails& details, const IClip* clip);

// The same, also handing back the script's variables and its final call.
AVSValue EvaluateScript(Environment& env, std::string_view text, ScriptDetails& details);

}  // namespace velmor::host
