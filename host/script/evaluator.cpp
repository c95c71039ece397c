#include "host/script/evaluator.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/script/parser.h"
#include "host/signature.h"

namespace velmor::host {
namespace {

using script::Expression;
using script::Statement;

class Evaluator {
 public:
  explicit Evaluator(Environment& env) : env_(env) {}

  AVSValue Run(const std::vector<Statement>& statements) {
    std::optional<AVSValue> result;
    for (const Statement& statement : statements) {
      AVSValue value = Evaluate(statement.value);
      if (statement.target.empty()) {
        result = value;
      } else {
        variables_.insert_or_assign(LowerName(statement.target), value);
      }
    }
    if (!result) {
      throw ScriptError("the script has no result",
                        statements.empty() ? 1 : statements.back().line);
    }
    return *result;
  }

 private:
  AVSValue Evaluate(const Expression& expression) {
    AVSValue value = EvaluatePrimary(expression);
    for (const script::Call& method : expression.methods) value = Invoke(method, &value);
    return value;
  }

  AVSValue EvaluatePrimary(const Expression& expression) {
    switch (expression.kind) {
      case Expression::Kind::kInteger:
        return AVSValue(expression.integer);
      case Expression::Kind::kBoolean:
        return AVSValue(expression.boolean);
      case Expression::Kind::kString:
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
  AVSValue Invoke(const script::Call& call, const AVSValue* self) {
    std::vector<AVSValue> positional;
    positional.reserve(call.positional.size() + 1);
    if (self) positional.push_back(*self);
    for (const Expression& argument : call.positional) positional.push_back(Evaluate(argument));
    std::vector<NamedArgument> named;
    named.reserve(call.named.size());
    for (const script::NamedExpression& argument : call.named) {
      named.push_back({argument.name, Evaluate(argument.value)});
    }
    return InvokeNamed(call.name, positional, named, call.line);
  }

  AVSValue InvokeNamed(const std::string& name, const std::vector<AVSValue>& positional,
                       const std::vector<NamedArgument>& named, int line) {
    try {
      return env_.Invoke(name, positional, named);
    } catch (const AvisynthError& error) {
      throw ScriptError(error.msg ? error.msg : "unknown error", line);
    }
  }

  Environment& env_;
  std::unordered_map<std::string, AVSValue> variables_;  // by lower-case name
};

}  // namespace

AVSValue EvaluateScript(Environment& env, std::string_view text) {
  const std::vector<Statement> statements = script::ParseScript(text);
  return Evaluator(env).Run(statements);
}

}  // namespace velmor::host
