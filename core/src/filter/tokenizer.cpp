// Tokens of the filter language and their debug rendering in messages.
#include <charconv>
#include <cmath>
#include <limits>

#include "tesk/filter/filter.h"
#include "tesk/unicode.h"

namespace tesk::filter {

namespace {

using unicode::decode_utf8;

// Pairs a keyword's lower-case spelling with the token kind it produces.
struct Keyword {
  std::string_view word;
  TokenKind kind;
};

constexpr Keyword kKeywords[] = {
    {"and", TokenKind::And},
    {"or", TokenKind::Or},
    {"not", TokenKind::Not},
    {"in", TokenKind::In},
    {"like", TokenKind::Like},
    {"is_null", TokenKind::IsNull},
    {"contain_all", TokenKind::ContainAll},
    {"has_prefix", TokenKind::HasPrefix},
    {"has_suffix", TokenKind::HasSuffix},
    {"true", TokenKind::True},
    {"false", TokenKind::False},
    {"null", TokenKind::Null},
};
// Length of "contain_all", the longest entry, which sizes the lowering buffer.
constexpr size_t kLongestKeyword = 11;

// Keywords are matched on the lower-cased word. Only ASCII letters and the
// Kelvin sign (U+212A, whose lower case is 'k') lower-case into the ASCII
// keyword alphabet, so any other non-ASCII character rules a keyword out.
std::optional<TokenKind> keyword_of(std::string_view word) {
  // No NUL terminator is needed because the result is viewed with an explicit length.
  char lowered[kLongestKeyword];
  size_t n = 0;
  size_t pos = 0;
  while (pos < word.size()) {
    // Counted in decoded characters: a word longer than every keyword is ruled out before it could
    // overrun the buffer.
    if (n == kLongestKeyword) return std::nullopt;
    size_t len = 0;
    char32_t c = decode_utf8(word, pos, len);
    pos += len;
    if (c == 0x212A) {
      c = 'k';
    } else if (c >= 0x80) {
      return std::nullopt;
    } else if (c >= 'A' && c <= 'Z') {
      c = c - 'A' + 'a';
    }
    // Other ASCII characters such as '_' or digits are copied unchanged and simply fail to match
    // unless a keyword contains them.
    lowered[n++] = static_cast<char>(c);
  }
  const std::string_view lw(lowered, n);
  for (const Keyword& k : kKeywords) {
    if (k.word == lw) return k.kind;
  }
  return std::nullopt;
}

// ASCII only, so other Unicode digits never start a number.
bool is_ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}

// Single-character tokens with no payload; anything else falls through to numbers and words.
std::optional<TokenKind> punctuation(char32_t c) {
  switch (c) {
    case '(': return TokenKind::LParen;
    case ')': return TokenKind::RParen;
    case '[': return TokenKind::LBracket;
    case ']': return TokenKind::RBracket;
    case ',': return TokenKind::Comma;
    default: return std::nullopt;
  }
}

// The number text is '-'? followed by digits and dots, starting with a digit.
// It is a valid decimal float when it holds at most one dot ("1." is 1.0).
std::optional<double> parse_number(std::string_view text) {
  // The fixed format takes no exponent, matching the digits-and-dots text the tokenizer collects.
  double v = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  auto res = std::from_chars(first, last, v, std::chars_format::fixed);
  // The whole text must be consumed, so "1.2.3" stops at the second dot and is refused.
  if (res.ec == std::errc() && res.ptr == last) return v;
  if (res.ec == std::errc::result_out_of_range && res.ptr == last) {
    // Out of range: without an exponent, a non-zero integer part means an
    // overflow (the value is infinite), otherwise an underflow to zero.
    const bool negative = text[0] == '-';
    // E.g. a 400-digit integer gives infinity, while "0." followed by 400 zeros and a 1 gives 0.0,
    // or -0.0 with a leading minus.
    bool big = false;
    for (char c : text.substr(negative ? 1 : 0)) {
      if (c == '.') break;
      if (c != '0') big = true;
    }
    const double mag = big ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -mag : mag;
  }
  return std::nullopt;
}

// Encodes one code point back to UTF-8 for error messages.
std::string char_text(char32_t c) {
  std::string s;
  unicode::append_utf8(s, c);
  return s;
}

}  // namespace

// Names shown inside debug strings, e.g. Op(Ge); the fallback covers values outside the listed
// enumerators.
const char* cmp_op_name(CmpOp op) {
  switch (op) {
    case CmpOp::Eq: return "Eq";
    case CmpOp::Ne: return "Ne";
    case CmpOp::Gt: return "Gt";
    case CmpOp::Ge: return "Ge";
    case CmpOp::Lt: return "Lt";
    case CmpOp::Le: return "Le";
  }
  return "?";
}

// Names used both in token debug strings and in parser messages such as "expected LBracket".
const char* token_kind_name(TokenKind kind) {
  switch (kind) {
    case TokenKind::Ident: return "Ident";
    case TokenKind::Str: return "Str";
    case TokenKind::Num: return "Num";
    case TokenKind::Op: return "Op";
    case TokenKind::And: return "And";
    case TokenKind::Or: return "Or";
    case TokenKind::Not: return "Not";
    case TokenKind::In: return "In";
    case TokenKind::Like: return "Like";
    case TokenKind::IsNull: return "IsNull";
    case TokenKind::ContainAll: return "ContainAll";
    case TokenKind::HasPrefix: return "HasPrefix";
    case TokenKind::HasSuffix: return "HasSuffix";
    case TokenKind::True: return "True";
    case TokenKind::False: return "False";
    case TokenKind::Null: return "Null";
    case TokenKind::LParen: return "LParen";
    case TokenKind::RParen: return "RParen";
    case TokenKind::LBracket: return "LBracket";
    case TokenKind::RBracket: return "RBracket";
    case TokenKind::Comma: return "Comma";
  }
  return "?";
}

// Uses the shortest round-trip digits from to_chars: scientific notation below 1e-4 or from 1e16
// up, otherwise plain with at least one fraction digit. For 1234.5, "1.2345e+03" gives digits
// "12345" and exp10 3, so 4 integer digits and "1234.5"; for 100, "1e+02" gives "100.0"; for
// 0.001, "1e-03" gives int_digits -2 and "0.001".
void append_debug_f64(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  // The sign is written for -0.0 too, giving "-0.0".
  if (std::signbit(v)) out.push_back('-');
  v = std::fabs(v);
  if (std::isinf(v)) {
    out += "inf";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t epos = sci.find('e');
  std::string digits;
  for (size_t i = 0; i < epos; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  int exp10 = 0;
  // Skips a '+' that integer from_chars would refuse; a '-' is left for it to parse.
  const size_t estart = epos + (sci[epos + 1] == '+' ? 2 : 1);
  std::from_chars(sci.data() + estart, sci.data() + sci.size(), exp10);

  if (v != 0 && (v < 1e-4 || v >= 1e16)) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(exp10);
    return;
  }
  if (v == 0) {
    out += "0.0";
    return;
  }
  // value = 0.d1d2... × 10^(exp10 + 1)
  const int int_digits = exp10 + 1;
  if (int_digits <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-int_digits), '0');
    out += digits;
  } else if (static_cast<size_t>(int_digits) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(int_digits) - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<size_t>(int_digits));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(int_digits));
  }
}

// Kind name, plus the payload in parentheses for the kinds that carry one, e.g. Num(2.5) or Str
// with the quoted text.
std::string debug_string(const Token& token) {
  std::string out = token_kind_name(token.kind);
  switch (token.kind) {
    case TokenKind::Ident:
    case TokenKind::Str:
      out.push_back('(');
      unicode::append_debug_quoted(out, token.text);
      out.push_back(')');
      break;
    case TokenKind::Num:
      out.push_back('(');
      append_debug_f64(out, token.num);
      out.push_back(')');
      break;
    case TokenKind::Op:
      out.push_back('(');
      out += cmp_op_name(token.op);
      out.push_back(')');
      break;
    default: break;
  }
  return out;
}

// Pointer form used when the token may be absent: "None" at the end of input, else "Some(...)".
std::string debug_string(const Token* token) {
  if (token == nullptr) return "None";
  return "Some(" + debug_string(*token) + ")";
}

// Shared by tokenizer and parser so every message starts with "invalid filter: ".
Error invalid(std::string_view why) {
  std::string message = "invalid filter: ";
  message += why;
  return Error::invalid_argument(std::move(message));
}

// Scans by code point; each branch pushes one token and advances pos past it, and the first error
// returns at once with no partial token list.
Result<std::vector<Token>> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  size_t pos = 0;
  const size_t n = text.size();
  // Next character without consuming it; 0 at the end (NUL starts no token
  // and never continues one, so it needs no separate end marker).
  auto peek_at = [&](size_t at) -> char32_t {
    if (at >= n) return 0;
    size_t len = 0;
    return decode_utf8(text, at, len);
  };

  while (pos < n) {
    size_t len = 0;
    const char32_t c = decode_utf8(text, pos, len);
    if (unicode::is_whitespace(c)) {
      pos += len;
      continue;
    }
    switch (c) {
      case '!':
      case '<':
      case '=':
      case '>': {
        // Two-character operators are tried first: "<=" is Le, "==" and a lone "=" are both Eq,
        // and a lone '!' is Not, so "!(a = 1)" negates a group.
        const char32_t next = peek_at(pos + 1);
        if (next == '=') {
          const CmpOp op = c == '!'   ? CmpOp::Ne
                           : c == '<' ? CmpOp::Le
                           : c == '=' ? CmpOp::Eq
                                      : CmpOp::Ge;
          tokens.push_back(Token::cmp(op));
          pos += 2;
        } else {
          if (c == '!') {
            tokens.push_back(Token::of(TokenKind::Not));
          } else {
            tokens.push_back(Token::cmp(c == '<' ? CmpOp::Lt : c == '=' ? CmpOp::Eq : CmpOp::Gt));
          }
          pos += 1;
        }
        continue;
      }
      case '&':
      case '|':
        // Only doubled "&&" and "||" exist; a single one is an error.
        if (peek_at(pos + 1) != c) {
          return invalid("unexpected operator: " + char_text(c));
        }
        tokens.push_back(Token::of(c == '&' ? TokenKind::And : TokenKind::Or));
        pos += 2;
        continue;
      // Either quote opens a string, closed only by the same quote, so the other one is plain text
      // inside. Bytes are copied as they are.
      case '"':
      case '\'': {
        std::string value;
        size_t p = pos + 1;
        bool closed = false;
        while (p < n) {
          const char ch = text[p];
          if (ch == static_cast<char>(c)) {
            closed = true;
            ++p;
            break;
          }
          if (ch == '\\') {
            // A backslash as the last byte leaves the string unclosed, which reports it as
            // unterminated.
            if (p + 1 >= n) break;
            // The escaped character is taken whole, whatever it is.
            size_t clen = 0;
            decode_utf8(text, p + 1, clen);
            value.append(text.substr(p + 1, clen));
            p += 1 + clen;
            continue;
          }
          value.push_back(ch);
          ++p;
        }
        if (!closed) return invalid("unterminated string literal");
        tokens.push_back(Token::str(std::move(value)));
        pos = p;
        continue;
      }
      default: break;
    }
    if (auto kind = punctuation(c)) {
      tokens.push_back(Token::of(*kind));
      ++pos;
      continue;
    }
    // '-' starts a number only when a digit follows at once, so "-5" is Num(-5) while "- 5" fails
    // as an unexpected character.
    if (is_ascii_digit(c) || (c == '-' && is_ascii_digit(peek_at(pos + 1)))) {
      size_t p = pos + 1;
      while (p < n && (is_ascii_digit(static_cast<unsigned char>(text[p])) || text[p] == '.')) ++p;
      const std::string_view number = text.substr(pos, p - pos);
      const std::optional<double> v = parse_number(number);
      if (!v) return invalid("invalid number: " + std::string(number));
      tokens.push_back(Token::number(*v));
      pos = p;
      continue;
    }
    // Words may contain '.' and '_', so "meta.size" is one Ident; the keyword test runs on the
    // whole word, so "order" is not read as "or".
    if (c == '_' || unicode::is_alphabetic(c)) {
      size_t p = pos + len;
      while (p < n) {
        size_t clen = 0;
        const char32_t d = decode_utf8(text, p, clen);
        if (d != '_' && d != '.' && !unicode::is_alphanumeric(d)) break;
        p += clen;
      }
      const std::string_view word = text.substr(pos, p - pos);
      // Case-insensitive: "AND" is And, and a field spelled like a keyword cannot be written as an
      // identifier.
      if (auto kw = keyword_of(word)) {
        tokens.push_back(Token::of(*kw));
      } else {
        tokens.push_back(Token::ident(std::string(word)));
      }
      pos = p;
      continue;
    }
    // Reached for any character that starts no token, e.g. ';'.
    return invalid("unexpected character: " + char_text(c));
  }
  return tokens;
}

}  // namespace tesk::filter
