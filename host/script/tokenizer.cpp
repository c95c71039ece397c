// SPDX-License-Identifier: MIT
#include "host/script/tokenizer.h"

#include <cstdint>
#include <cstdio>

#include "host/script/script_error.h"

namespace velmor::host::script {
namespace {

// Decodes a script's bytes and cuts the text into tokens, one for each call of Next. Next skips
// blanks and comments, chooses by the first character and leaves numbers and strings to Number and
// String. They share pos_, the first byte not yet used, and line_, which rises only with a newline
// token. Decoding must come first, because the tokenizer compares single bytes and would stumble
// over UTF-16. Bad input throws ScriptError with the line reached.
bool IsIdentifierStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
// Plain range tests do not depend on the locale and, unlike isdigit, accept a negative char.
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsIdentifierChar(char c) {
  return IsIdentifierStart(c) || IsDigit(c);
}
bool IsLineBreak(char c) {
  return c == '\n' || c == '\r';
}

// Writes one to four bytes by the size of code: 0x20AC gives E2 82 AC. The value is not checked;
// DecodeUtf16 passes no surrogates and nothing above 0x10FFFF.
void AppendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The UTF-16 text after its byte-order mark, as UTF-8.
std::string DecodeUtf16(std::string_view bytes, bool bigEndian) {
  std::string out;
  out.reserve(bytes.size());
  int line = 1;
  // Reads bytes i and i + 1, so callers check the bounds first. The unsigned casts keep bytes from
  // 0x80 up from being sign-extended into the other half.
  const auto unit = [&](std::size_t i) {
    const auto first = static_cast<unsigned char>(bytes[i]);
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<std::uint32_t>(bigEndian ? first << 8 | second : second << 8 | first);
  };
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    std::uint32_t code = unit(i);
    // i + 3 must be in range for the second unit of the pair to be whole.
    if (code >= 0xD800 && code < 0xDC00 && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 &&
        unit(i + 2) < 0xE000) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra
      // step of 2 skips the second half.
      code = 0x10000 + ((code - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    } else if (code >= 0xD800 && code < 0xE000) {
      // Reached by a low surrogate on its own, or by a high one with no low one behind it.
      throw ScriptError("the script's UTF-16 text holds a lone surrogate", line);
    }
    if (code == '\n') ++line;
    AppendUtf8(out, code);
  }
  // With an odd number of bytes the loop stops one short, and i still points at the last byte.
  if (i < bytes.size())
    throw ScriptError("the script's UTF-16 text ends in half a character", line);
  return out;
}

}  // namespace

std::string DecodeScriptText(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::string(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return DecodeUtf16(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return DecodeUtf16(bytes.substr(2), true);
  // Text without a mark is passed on as it is, with no check that it is UTF-8.
  return std::string(bytes);
}

// Copies length bytes from pos_ and steps past them. The range must hold no line break, because
// line_ stays as it is.
Token Tokenizer::Take(TokenKind kind, std::size_t length) {
  Token token{kind, std::string(text_.substr(pos_, length)), line_};
  pos_ += length;
  return token;
}

Token Tokenizer::Number() {
  std::size_t end = pos_;
  while (end < text_.size() && IsDigit(text_[end])) ++end;
  // A decimal number is a common slip (strength=20.5): say that values are whole numbers and
  // which ones lie either side, rather than reading the '.' as the start of a method call.
  if (end + 1 < text_.size() && text_[end] == '.' && IsDigit(text_[end + 1])) {
    std::size_t fractionEnd = end + 1;
    while (fractionEnd < text_.size() && IsDigit(text_[fractionEnd])) ++fractionEnd;
    const std::string whole(text_.substr(pos_, end - pos_));
    std::string next = whole;
    // The whole part plus one, in decimal digits, so any length of number works.
    std::size_t i = next.size();
    while (i > 0 && next[i - 1] == '9') next[--i] = '0';
    // The whole part was all nines: 99 has become 00, and the 1 in front makes 100.
    if (i == 0) {
      next.insert(next.begin(), '1');
    } else {
      // Raises the last digit that is not 9: for 29 the 9 has become 0 and the 2 becomes 3, giving
      // 30.
      ++next[i - 1];
    }
    throw ScriptError("'" + std::string(text_.substr(pos_, fractionEnd - pos_)) +
                          "' is a decimal number; values here are whole numbers (" + whole +
                          " or " + next + ")",
                      line_);
  }
  // Stops 10px from being read as the number 10 and the name px. In 5.f the '.' ends the number
  // instead, and a method call follows.
  if (end < text_.size() && IsIdentifierStart(text_[end])) {
    throw ScriptError("malformed number '" + std::string(text_.substr(pos_, end + 1 - pos_)) + "'",
                      line_);
  }
  return Take(TokenKind::kInteger, end - pos_);
}

Token Tokenizer::String() {
  const std::size_t start = pos_ + 1;
  std::size_t end = start;
  // There are no escapes: a backslash is an ordinary character, and a string can hold neither a
  // quote nor a line break.
  while (end < text_.size() && text_[end] != '"' && !IsLineBreak(text_[end])) {
    // A string reaches functions as C text, which would end at the NUL.
    if (text_[end] == '\0') throw ScriptError("a string cannot hold a NUL byte", line_);
    ++end;
  }
  if (end >= text_.size() || text_[end] != '"') throw ScriptError("unterminated string", line_);
  // Built here and not by Take(), which copies from pos_ and would include the opening quote.
  Token token{TokenKind::kString, std::string(text_.substr(start, end - start)), line_};
  pos_ = end + 1;
  return token;
}

Token Tokenizer::Next() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (IsLineBreak(c)) {
      // The newline token gets the number of the line it ends; tokens after it get the next.
      Token token{TokenKind::kNewline, "\n", line_++};
      // "\r\n" is one line break, so it yields one token and counts one line.
      pos_ += c == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n' ? 2 : 1;
      return token;
    }
    // Blanks and comments give no token. A comment stops before its line break, so the newline
    // still ends the statement.
    if (c == ' ' || c == '\t') {
      ++pos_;
    } else if (c == '#') {
      while (pos_ < text_.size() && !IsLineBreak(text_[pos_])) ++pos_;
    } else if (IsIdentifierStart(c)) {
      std::size_t end = pos_;
      while (end < text_.size() && IsIdentifierChar(text_[end])) ++end;
      return Take(TokenKind::kIdentifier, end - pos_);
    } else if (IsDigit(c)) {
      return Number();
    } else if (c == '"') {
      return String();
    } else if (c == '(') {
      return Take(TokenKind::kLeftParen, 1);
    } else if (c == ')') {
      return Take(TokenKind::kRightParen, 1);
    } else if (c == ',') {
      return Take(TokenKind::kComma, 1);
    } else if (c == '=') {
      return Take(TokenKind::kEquals, 1);
    } else if (c == '.') {
      return Take(TokenKind::kDot, 1);
    } else if (c == '-') {
      return Take(TokenKind::kMinus, 1);
    } else {
      const auto byte = static_cast<unsigned char>(c);
      char shown[8];
      if (byte >= 0x20 && byte < 0x7F) {
        std::snprintf(shown, sizeof shown, "%c", c);
      } else {
        // A character beyond ASCII outside strings and comments is reported by its first byte
        // alone: é in UTF-8 shows as \xC3.
        std::snprintf(shown, sizeof shown, "\\x%02X", byte);
      }
      throw ScriptError(std::string("unexpected character '") + shown + "'", line_);
    }
  }
  // pos_ does not move, so further calls return kEnd again and the parser may look past the end.
  return Token{TokenKind::kEnd, "", line_};
}

// Names a token for an "expected ..., found ..." message. Newline and end have no text fit to
// quote, so they are put in words.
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
