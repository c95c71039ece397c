// SPDX-License-Identifier: MIT
// Builds statements from tokens. A statement is `name = expression` or an expression, one a
// line. An expression is a literal, a name, a call `f(positional..., name=value...)` or a
// parenthesised expression, followed by any number of method calls `.f` or `.f(...)`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmor::host::script {

// Calls and parentheses may nest this deep; a method chain counts once however long it is.
inline constexpr int kMaxNesting = 256;

struct Expression;
struct NamedExpression;

struct Call {
  std::string name;
  std::vector<Expression> positional;
  std::vector<NamedExpression> named;
  int line = 0;
};

struct Expression {
  enum class Kind { kInteger, kBoolean, kString, kName, kCall };
  Kind kind = Kind::kInteger;
  int line = 0;
  int integer = 0;
  bool boolean = false;
  std::string text;  // a string's characters, or a bare name
  Call call;         // for kCall
  // Applied in order to the value above, each taking it as its first positional argument. Kept
  // flat so that a long chain costs neither stack nor recursion.
  std::vector<Call> methods;
};

struct NamedExpression {
  std::string name;
  Expression value;
};

struct Statement {
  std::string target;  // empty for an expression statement
  Expression value;
  int line = 0;
};

// Throws ScriptError with the line of the offending token.
std::vector<Statement> ParseScript(std::string_view text);

}  // namespace velmor::host::script
