// Splits script text into tokens. Statements end at a line break; '#' starts a comment that runs
// to the end of its line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmor::host::script {

enum class TokenKind {
  kIdentifier,
  kInteger,  // digits only; a leading '-' is its own token
  kString,   // text holds the characters between the quotes
  kLeftParen,
  kRightParen,
  kComma,
  kEquals,
  kDot,
  kMinus,
  kNewline,
  kEnd,
};

struct Token {
  TokenKind kind;
  std::string text;
  int line;  // 1-based
};

// Throws ScriptError for a character that starts no token or a string left open.
std::vector<Token> Tokenize(std::string_view text);

// "an identifier", "')'", ... for messages.
std::string DescribeToken(const Token& token);

}  // namespace velmor::host::script
