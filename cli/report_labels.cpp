// SPDX-License-Identifier: MIT
#include "cli/report_labels.h"

#include <cctype>

#include "host/signature.h"

namespace velmor::cli {
namespace {

// Velmor's own defaults, as its creator reads absent arguments.
constexpr int kDefaultMode = 1;
constexpr int kDefaultStrength = 15;
constexpr bool kDefaultDenoise = true;

// Calls followed back from a clip before giving up: a script's chain of clips is short.
constexpr int kMostSteps = 64;

// The argument of a call at position index or named name, when it has the wanted type.
const AVSValue* Argument(const host::ClipCall& call, std::size_t index, const char* name) {
  for (const host::NamedArgument& named : call.named) {
    if (host::SameName(named.name, name)) return &named.value;
  }
  return index < call.positional.size() ? &call.positional[index] : nullptr;
}

bool IsFileSource(const std::string& name) {
  return host::SameName(name, "VideoSource") || host::SameName(name, "RawSource") ||
         host::SameName(name, "Y4MSource");
}

// The file clip comes from: a source call's path, followed back through the first clip
// argument of each filter (Trim, Velmor, ...); else the name of the call that made it.
std::string SourceName(const host::ScriptDetails& details, PClip clip) {
  std::string made;
  for (int step = 0; step < kMostSteps && clip; ++step) {
    const host::ClipCall* call = host::CallThatMade(details, clip.get());
    if (!call) break;
    if (IsFileSource(call->name) && !call->positional.empty() && call->positional[0].IsString())
      return call->positional[0].AsString();
    made = call->name;
    PClip next;
    for (const AVSValue& argument : call->positional) {
      if (argument.IsClip()) {
        next = argument.AsClip();
        break;
      }
    }
    clip = next;
  }
  return made.empty() ? "unknown" : made;
}

// The Velmor call that made clip, followed back through the first clip argument of other calls.
const host::ClipCall* VelmorCall(const host::ScriptDetails& details, PClip clip) {
  for (int step = 0; step < kMostSteps && clip; ++step) {
    const host::ClipCall* call = host::CallThatMade(details, clip.get());
    if (!call) return nullptr;
    if (host::SameName(call->name, "Velmor")) return call;
    PClip next;
    for (const AVSValue& argument : call->positional) {
      if (argument.IsClip()) {
        next = argument.AsClip();
        break;
      }
    }
    clip = next;
  }
  return nullptr;
}

PClip FinalClip(const host::ScriptDetails& details, std::size_t index) {
  if (index >= details.finalArguments.size() || !details.finalArguments[index].IsClip())
    return PClip();
  return details.finalArguments[index].AsClip();
}

// The file's name without its folders.
std::string BaseName(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

ReportLabels LabelReport(const AVSValue& result, const host::ScriptDetails& details,
                         const PClip& mask) {
  ReportLabels labels;
  const bool merges = host::SameName(details.finalCall, "MaskedMix");
  const bool velmor = host::SameName(details.finalCall, "Velmor");
  labels.call = merges || velmor ? details.finalCall : "script";
  const PClip maskClip = mask ? mask : (velmor ? result.AsClip() : PClip());
  if (const host::ClipCall* call = maskClip ? VelmorCall(details, maskClip) : nullptr) {
    labels.fromVelmor = true;
    const AVSValue* mode = Argument(*call, 1, "mode");
    const AVSValue* strength = Argument(*call, 2, "strength");
    const AVSValue* denoise = Argument(*call, 3, "denoise");
    labels.mode = mode && mode->IsInt() ? mode->AsInt() : kDefaultMode;
    labels.strength = strength && strength->IsInt() ? strength->AsInt() : kDefaultStrength;
    labels.denoise = denoise && denoise->IsBool() ? denoise->AsBool() : kDefaultDenoise;
    if (!merges && !call->positional.empty() && call->positional[0].IsClip())
      labels.sources.emplace_back("source", SourceName(details, call->positional[0].AsClip()));
  }
  if (merges) {
    labels.sources.emplace_back("base", SourceName(details, FinalClip(details, 0)));
    labels.sources.emplace_back("overlay", SourceName(details, FinalClip(details, 1)));
  }
  // A mask that is no Velmor call's (a file of masks, say) is named as a source is.
  if (!labels.fromVelmor && maskClip)
    labels.sources.emplace_back("mask", SourceName(details, maskClip));
  return labels;
}

std::string ReportLabels::HeaderLine() const {
  std::string line = "# " + call;
  if (fromVelmor) {
    line += " mode=" + std::to_string(mode) + " strength=" + std::to_string(strength) +
            " denoise=" + (denoise ? "true" : "false");
  }
  for (const auto& [role, file] : sources) {
    // Quoted as in a script; a line break in a name would end the comment.
    std::string quoted;
    for (const char c : file) quoted += c == '\n' || c == '\r' ? ' ' : c;
    line += " " + role + "=\"" + quoted + "\"";
  }
  return line + "\n";
}

std::string ReportLabels::Title() const {
  std::string title = Upper(call);
  if (fromVelmor) {
    title += "  MODE " + std::to_string(mode) + "  STRENGTH " + std::to_string(strength) +
             "  DENOISE " + (denoise ? "ON" : "OFF");
  }
  for (const auto& [role, file] : sources)
    title += "  " + Upper(role) + " " + Upper(BaseName(file));
  return title;
}

}  // namespace velmor::cli
