#include "host/script/tokenizer.h"

#include "host/script/script_error.h"

namespace velmor::host::script {
namespace {

bool IsIdentifierStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsIdentifierChar(char c) {
  return IsIdentifierStart(c) || IsDigit(c);
}

}  // namespace

std::vector<Token> Tokenize(std::string_view text) {
  std::vector<Token> tokens;
  int line = 1;
  std::size_t i = 0;
  const auto single = [&](TokenKind kind) {
    tokens.push_back({kind, std::string(1, text[i]), line});
    ++i;
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      tokens.push_back({TokenKind::kNewline, "\n", line});
      ++line;
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (IsIdentifierStart(c)) {
      const std::size_t start = i;
      while (i < text.size() && IsIdentifierChar(text[i])) ++i;
      tokens.push_back({TokenKind::kIdentifier, std::string(text.substr(start, i - start)), line});
    } else if (IsDigit(c)) {
      const std::size_t start = i;
      while (i < text.size() && IsDigit(text[i])) ++i;
      if (i < text.size() && IsIdentifierStart(text[i])) {
        throw ScriptError(
            "malformed number '" + std::string(text.substr(start, i + 1 - start)) + "'", line);
      }
      tokens.push_back({TokenKind::kInteger, std::string(text.substr(start, i - start)), line});
    } else if (c == '"') {
      const std::size_t start = i + 1;
      std::size_t end = start;
      while (end < text.size() && text[end] != '"' && text[end] != '\n') ++end;
      if (end >= text.size() || text[end] != '"') throw ScriptError("unterminated string", line);
      tokens.push_back({TokenKind::kString, std::string(text.substr(start, end - start)), line});
      i = end + 1;
    } else if (c == '(') {
      single(TokenKind::kLeftParen);
    } else if (c == ')') {
      single(TokenKind::kRightParen);
    } else if (c == ',') {
      single(TokenKind::kComma);
    } else if (c == '=') {
      single(TokenKind::kEquals);
    } else if (c == '.') {
      single(TokenKind::kDot);
    } else if (c == '-') {
      single(TokenKind::kMinus);
    } else {
      const unsigned char byte = static_cast<unsigned char>(c);
      const std::string shown =
          byte >= 0x20 && byte < 0x7F ? std::string(1, c) : "\\x" + std::to_string(byte);
      throw ScriptError("unexpected character '" + shown + "'", line);
    }
  }
  tokens.push_back({TokenKind::kEnd, "", line});
  return tokens;
}

std::string DescribeToken(const Token& token) {
  switch (token.kind) {
    case TokenKind::kIdentifier:
      return "'" + token.text + "'";
    case TokenKind::kInteger:
      return "'" + token.text + "'";
    case TokenKind::kString:
      return "a string";
    case TokenKind::kNewline:
      return "the end of the line";
    case TokenKind::kEnd:
      return "the end of the script";
    default:
      return "'" + token.text + "'";
  }
}

}  // namespace velmor::host::script
