// SPDX-License-Identifier: MIT
#include "host/script/parser.h"

#include <cstdint>

#include "host/script/script_error.h"
#include "host/script/tokenizer.h"
#include "host/signature.h"

namespace velmor::host::script {
namespace {

// Turns script text into statements by recursive descent with a window of two tokens. ParseAll
// reads statement after statement; each goes through ParseExpression to ParsePrimary, and
// parentheses and arguments lead back to ParseExpression, where depth_ bounds the recursion. The
// methods share the window through Peek and Take, and each leaves it at the first token it did not
// use. The first error throws ScriptError and ends the parse, so the caller gets all statements or
// none.
class Parser {
 public:
  explicit Parser(std::string_view text) : tokenizer_(text) {}

  std::vector<Statement> ParseAll() {
    std::vector<Statement> statements;
    while (Peek().kind != TokenKind::kEnd) {
      // Skips blank lines and also the newline that ended the previous statement, which the check
      // below only looks at.
      if (Peek().kind == TokenKind::kNewline) {
        Take();
        continue;
      }
      statements.push_back(ParseStatement());
      const Token& next = Peek();
      // Catches leftovers such as the b in "a b", which would otherwise start a second statement
      // on the same line.
      if (next.kind != TokenKind::kNewline && next.kind != TokenKind::kEnd) {
        Fail("expected the end of the line, found " + DescribeToken(next), next);
      }
    }
    return statements;
  }

 private:
  // Tokens are read as the parser reaches them; at most two wait ahead, in place, so reading a
  // script allocates nothing per token.
  const Token& Peek(std::size_t ahead = 0) {
    while (waiting_ <= ahead) ahead_[waiting_++] = tokenizer_.Next();
    // The reference holds only until the next Take(), which overwrites the slot; callers that need
    // the token longer copy it.
    return ahead_[ahead];
  }
  Token Take() {
    Peek();
    Token token = std::move(ahead_[0]);
    // The second token moves to the front. If only one was waiting, the slot's content does not
    // matter, because waiting_ drops to 0 and Peek() fills it again.
    ahead_[0] = std::move(ahead_[1]);
    --waiting_;
    return token;
  }
  [[noreturn]] static void Fail(const std::string& message, const Token& at) {
    throw ScriptError(message, at.line);
  }
  static bool IsKeyword(const std::string& name) {
    return SameName(name, "true") || SameName(name, "false");
  }

  Statement ParseStatement() {
    Statement statement;
    statement.line = Peek().line;
    // One token is not enough to decide: a name may also begin an expression, and only the '='
    // behind it makes an assignment.
    if (Peek().kind == TokenKind::kIdentifier && Peek(1).kind == TokenKind::kEquals) {
      const Token name = Take();
      if (IsKeyword(name.text)) Fail("cannot assign to '" + name.text + "'", name);
      statement.target = name.text;
      Take();  // '='
    }
    statement.value = ParseExpression();
    return statement;
  }

  Expression ParseExpression() {
    // Counts the expressions now open: f(g(1)) reaches 3, and the 257th level fails. A throw skips
    // the decrement, which is harmless as the parser is then abandoned.
    if (++depth_ > kMaxNesting) {
      Fail("expression nested too deeply (the limit is " + std::to_string(kMaxNesting) + " levels)",
           Peek());
    }
    Expression expression = ParsePrimary();
    while (Peek().kind == TokenKind::kDot) {
      Take();
      const Token name = Take();
      if (name.kind != TokenKind::kIdentifier || IsKeyword(name.text)) {
        Fail("expected a function name after '.', found " + DescribeToken(name), name);
      }
      Call method;
      method.name = name.text;
      method.line = name.line;
      // Without parentheses the method is a call with no further arguments: x.f equals x.f().
      if (Peek().kind == TokenKind::kLeftParen) ParseArguments(method);
      expression.methods.push_back(std::move(method));
    }
    --depth_;
    return expression;
  }

  Expression ParsePrimary() {
    const Token token = Take();
    Expression expression;
    expression.line = token.line;
    switch (token.kind) {
      case TokenKind::kInteger:
        // kind is left alone here, since an Expression starts as kInteger.
        expression.integer = ParseInteger(token, false);
        return expression;
      case TokenKind::kMinus: {
        // The minus belongs to a literal only, so -x is an error. Methods are read afterwards, so
        // -5.f() calls f on -5.
        const Token digits = Take();
        if (digits.kind != TokenKind::kInteger) {
          Fail("'-' must be followed by an integer, found " + DescribeToken(digits), digits);
        }
        expression.integer = ParseInteger(digits, true);
        return expression;
      }
      case TokenKind::kString:
        expression.kind = Expression::Kind::kString;
        expression.text = token.text;
        return expression;
      case TokenKind::kLeftParen: {
        // The inner expression is returned with its own methods, and later ones are appended:
        // (a.f()).g() becomes a with the methods f and g.
        Expression inner = ParseExpression();
        const Token close = Take();
        if (close.kind != TokenKind::kRightParen) {
          Fail("expected ')', found " + DescribeToken(close), close);
        }
        return inner;
      }
      case TokenKind::kIdentifier:
        if (IsKeyword(token.text)) {
          expression.kind = Expression::Kind::kBoolean;
          expression.boolean = SameName(token.text, "true");
          return expression;
        }
        if (Peek().kind == TokenKind::kLeftParen) {
          expression.kind = Expression::Kind::kCall;
          expression.call.name = token.text;
          expression.call.line = token.line;
          ParseArguments(expression.call);
          return expression;
        }
        expression.kind = Expression::Kind::kName;
        expression.text = token.text;
        return expression;
      default:
        // A newline ends up here too, so an argument list cannot go on to the next line after a
        // comma.
        Fail("expected an expression, found " + DescribeToken(token), token);
    }
  }

  // The current token is '('.
  void ParseArguments(Call& call) {
    Take();
    // An empty list is settled before the loop, which expects an argument each time round; so
    // f(1,) is an error.
    if (Peek().kind == TokenKind::kRightParen) {
      Take();
      return;
    }
    for (;;) {
      if (Peek().kind == TokenKind::kIdentifier && Peek(1).kind == TokenKind::kEquals) {
        NamedExpression named;
        named.name = Take().text;
        Take();  // '='
        named.value = ParseExpression();
        call.named.push_back(std::move(named));
      } else {
        // A copy, because parsing the value moves the window on and the error should name the line
        // where the argument starts.
        const Token start = Peek();
        Expression value = ParseExpression();
        if (!call.named.empty()) {
          Fail(call.name + ": a positional argument cannot follow a named one", start);
        }
        call.positional.push_back(std::move(value));
      }
      const Token next = Take();
      if (next.kind == TokenKind::kRightParen) return;
      if (next.kind != TokenKind::kComma) {
        Fail("expected ',' or ')' in the arguments of " + call.name + ", found " +
                 DescribeToken(next),
             next);
      }
    }
  }

  static int ParseInteger(const Token& digits, bool negative) {
    // The magnitude may reach 2^31 only for a negative literal.
    const std::int64_t limit = negative ? std::int64_t{1} << 31 : (std::int64_t{1} << 31) - 1;
    std::int64_t value = 0;
    for (const char c : digits.text) {
      value = value * 10 + (c - '0');
      // Checked after every digit, so value stays below about ten times the limit and cannot
      // overflow 64 bits however long the literal is. 2147483648 fails, while -2147483648 passes.
      if (value > limit) {
        Fail("integer " + std::string(negative ? "-" : "") + digits.text + " is out of range",
             digits);
      }
    }
    return static_cast<int>(negative ? -value : value);
  }

  Tokenizer tokenizer_;
  Token ahead_[2] = {};
  // How many slots of ahead_ hold unread tokens, 0 to 2.
  std::size_t waiting_ = 0;
  int depth_ = 0;
};

}  // namespace

std::vector<Statement> ParseScript(std::string_view text) {
  // Held in a local so that the text outlives the parser that reads it.
  const std::string decoded = DecodeScriptText(text);
  return Parser(decoded).ParseAll();
}

}  // namespace velmor::host::script
