// SPDX-License-Identifier: MIT
// Splits script text into tokens. Statements end at a line break (LF, CRLF or a lone CR); '#'
// starts a comment that runs to the end of its line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

// The script as UTF-8 text: a UTF-8 byte-order mark is dropped, and text that starts with a
// UTF-16 byte-order mark (little or big endian, as editors on Windows save it) is decoded.
// Throws ScriptError for UTF-16 that does not decode (an odd byte count, a lone surrogate).
std::string DecodeScriptText(std::string_view bytes);

// Hands out the tokens of a text one at a time, so that reading a script costs no memory per
// token: blank lines, spaces and comments cost nothing at all. The text must outlive it.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : text_(text) {}

  // The next token; kEnd at the end of the text, and again on every later call. Throws
  // ScriptError for a character that starts no token or a string left open.
  Token Next();

 private:
  Token Take(TokenKind kind, std::size_t length);
  Token Number();
  Token String();

  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

// "an identifier", "')'", ... for messages.
std::string DescribeToken(const Token& token);

}  // namespace velmor::host::script
