// SPDX-License-Identifier: MIT
#include "host/script/evaluator.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/script/parser.h"
#include "host/signature.h"

namespace velmor::host {
namespace {

using script::Expression;
using script::Statement;

// Walks parsed statements in order and turns each into a value, with every call reaching the
// environment through InvokeNamed. Run drives Evaluate, which computes the primary value and then
// its method chain; Invoke evaluates arguments by calling Evaluate again, so nested calls finish
// before the call that uses them. Variables live in one map shared by all statements, so an
// assignment is visible only to later ones. TakeDetails belongs after Run, and once, because it
// moves the recorded calls out.
class Evaluator {
 public:
  // recordCalls: keep every call that gives a clip, for TakeDetails.
  Evaluator(Environment& env, bool recordCalls) : env_(env), recordCalls_(recordCalls) {}

  AVSValue Run(const std::vector<Statement>& statements) {
    std::optional<AVSValue> result;
    for (const Statement& statement : statements) {
      const bool isResult = statement.target.empty();
      AVSValue value = Evaluate(statement.value, isResult);
      if (isResult) {
        // A later expression statement replaces this, so `1` followed by `2` gives 2; assignments
        // in between or after leave it alone.
        result = value;
      } else {
        const std::string key = LowerName(statement.target);
        // Only a new key is listed, so `a = 1` then `A = 2` leaves one entry, named a, with value
        // 2. This has to precede the insert, after which the key would look known.
        if (!variables_.contains(key)) order_.emplace_back(key, statement.target);
        variables_.insert_or_assign(key, value);
      }
    }
    if (!result) {
      throw ScriptError("the script has no result",
                        statements.empty() ? 1 : statements.back().line);
    }
    return *result;
  }

  // Hands over the variables and the final call; the evaluator keeps no clips after this.
  void TakeDetails(ScriptDetails& details) {
    details.variables.clear();
    // at() finds every key, since Run stores a value for each one it lists.
    for (const auto& [key, name] : order_) details.variables.emplace_back(name, variables_.at(key));
    details.finalCall = std::move(finalCall_);
    details.finalArguments = std::move(finalArguments_);
    details.clipCalls = std::move(clipCalls_);
  }

 private:
  // A result statement's outermost call is remembered, with its evaluated arguments.
  AVSValue Evaluate(const Expression& expression, bool isResult = false) {
    // Cleared for each result statement, so that a later bare variable does not inherit the call
    // of an earlier one. Arguments are evaluated with isResult false and leave it alone.
    if (isResult) {
      finalCall_.clear();
      finalArguments_.clear();
    }
    const std::size_t methods = expression.methods.size();
    const bool primaryIsFinal = isResult && methods == 0;
    AVSValue value = primaryIsFinal && expression.kind == Expression::Kind::kCall
                         ? Invoke(expression.call, nullptr, true)
                         : EvaluatePrimary(expression);
    // For `a.f().g(2)`, f receives a, g receives f's value and 2, and only g is marked final.
    for (std::size_t i = 0; i < methods; ++i)
      value = Invoke(expression.methods[i], &value, isResult && i + 1 == methods);
    return value;
  }

  AVSValue EvaluatePrimary(const Expression& expression) {
    switch (expression.kind) {
      case Expression::Kind::kInteger:
        return AVSValue(expression.integer);
      case Expression::Kind::kBoolean:
        return AVSValue(expression.boolean);
      case Expression::Kind::kString:
        // The parsed text dies with the statements when EvaluateScript returns, so the value has
        // to point at characters env owns.
        return AVSValue(
            env_.SaveString(expression.text.c_str(), static_cast<int>(expression.text.size())));
      case Expression::Kind::kCall:
        return Invoke(expression.call, nullptr);
      case Expression::Kind::kName:
        break;
    }
    // A bare name: a variable first, then a function called without arguments.
    if (auto it = variables_.find(LowerName(expression.text)); it != variables_.end()) {
      return it->second;
    }
    if (env_.FindFunction(expression.text)) {
      return InvokeNamed(expression.text, {}, {}, expression.line);
    }
    throw ScriptError("there is no variable or function named '" + expression.text + "'",
                      expression.line);
  }

  // self, when given, is the value a method is called on: the first positional argument.
  AVSValue Invoke(const script::Call& call, const AVSValue* self, bool isFinal = false) {
    std::vector<AVSValue> positional;
    positional.reserve(call.positional.size() + 1);
    if (self) positional.push_back(*self);
    for (const Expression& argument : call.positional) positional.push_back(Evaluate(argument));
    std::vector<NamedArgument> named;
    named.reserve(call.named.size());
    for (const script::NamedExpression& argument : call.named) {
      named.push_back({argument.name, Evaluate(argument.value)});
    }
    AVSValue value = InvokeNamed(call.name, positional, named, call.line);
    // Has to run before the move below empties positional. In `f(g())`, g's clip is recorded ahead
    // of f's.
    if (recordCalls_ && value.IsClip()) clipCalls_.push_back({call.name, positional, named, value});
    if (isFinal) {
      finalCall_ = call.name;
      finalArguments_ = std::move(positional);
    }
    return value;
  }

  AVSValue InvokeNamed(const std::string& name, const std::vector<AVSValue>& positional,
                       const std::vector<NamedArgument>& named, int line) {
    // Arguments were evaluated before this try, so a failing nested call has already thrown with
    // its own line.
    try {
      return env_.Invoke(name, positional, named);
    } catch (const AvisynthError& error) {
      throw ScriptError(error.msg ? error.msg : "unknown error", line);
    }
  }

  Environment& env_;
  std::unordered_map<std::string, AVSValue> variables_;     // by lower-case name
  std::vector<std::pair<std::string, std::string>> order_;  // lower-case name, name as written
  std::string finalCall_;
  std::vector<AVSValue> finalArguments_;
  bool recordCalls_;
  std::vector<ClipCall> clipCalls_;
};

}  // namespace

AVSValue EvaluateScript(Environment& env, std::string_view text) {
  const std::vector<Statement> statements = script::ParseScript(text);
  return Evaluator(env, false).Run(statements);
}

AVSValue EvaluateScript(Environment& env, std::string_view text, ScriptDetails& details) {
  const std::vector<Statement> statements = script::ParseScript(text);
  Evaluator evaluator(env, true);
  AVSValue result = evaluator.Run(statements);
  // Reached only when Run returns; if it throws, details keeps what the caller passed in.
  evaluator.TakeDetails(details);
  return result;
}

// Compares object identity, so when several calls returned the same clip object the earliest is
// found. The pointer refers into details.clipCalls and holds only while that vector is unchanged.
const ClipCall* CallThatMade(const ScriptDetails& details, const IClip* clip) {
  for (const ClipCall& call : details.clipCalls) {
    if (call.result.AsClip().get() == clip) return &call;
  }
  return nullptr;
}

}  // namespace velmor::host
