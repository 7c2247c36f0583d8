// Recursive-descent parser of the filter language.
//
// Only '(' recurses; a run of `not`s is read in a loop. Both count towards the
// nesting bound, so a hostile text of 100k parentheses or `not`s is refused
// with a message instead of exhausting the stack here or in the evaluator.
#include "tesk/filter/filter.h"
#include "tesk/unicode.h"

namespace tesk::filter {

namespace {

// Shared prefix of every "no usable operator after the field name" message in parse_predicate; the
// offending token's debug form is appended to it.
constexpr const char* kExpectedOperator =
    "expected comparison/in/like/is_null/contain_all/has_prefix/has_suffix operator, got ";

// Turns UTF-8 text into code points, one decode_utf8 call per step and advancing by the byte
// length it reports, so a like pattern is decoded once at parse time and not on every match.
std::vector<char32_t> decode_all(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    size_t len = 0;
    out.push_back(unicode::decode_utf8(s, pos, len));
    pos += len;
  }
  return out;
}

}  // namespace

// Keeps only the first message recorded, so an outer caller that also fails cannot replace the
// precise error; it always returns kFail so callers can propagate with a single return.
uint32_t Parser::fail(std::string why) {
  if (error_.empty()) error_ = std::move(why);
  return kFail;
}

// Nodes live in one flat array and refer to children by index; a child is always added before its
// parent, so the root is the last node added.
uint32_t Parser::add(FilterExpr::Node node) {
  expr_.nodes_.push_back(std::move(node));
  return static_cast<uint32_t>(expr_.nodes_.size() - 1);
}

// Parses one or-expression, then requires every token to be consumed; for "a = 1 b" parsing stops
// at Ident b and the trailing-token error reports position 3, a token index rather than a
// character offset.
Result<FilterExpr> Parser::parse() {
  const uint32_t root = parse_or();
  if (root == kFail) return invalid(error_);
  if (pos_ < tokens_.size()) {
    return invalid("unexpected trailing tokens in filter near position " + std::to_string(pos_));
  }
  expr_.root_ = root;
  return std::move(expr_);
}

// Lowest precedence: "x or y or z" becomes one Or node with three children, not nested binary
// nodes, and a lone operand is returned unwrapped with no Or node.
uint32_t Parser::parse_or() {
  const uint32_t first = parse_and();
  if (first == kFail) return kFail;
  if (!peek_is(TokenKind::Or)) return first;
  FilterExpr::Node node;
  node.kind = NodeKind::Or;
  node.children.push_back(first);
  while (peek_is(TokenKind::Or)) {
    ++pos_;
    const uint32_t next = parse_and();
    if (next == kFail) return kFail;
    node.children.push_back(next);
  }
  return add(std::move(node));
}

// Same flat shape as parse_or one level tighter, so "a and b or c" groups as (a and b) or c.
uint32_t Parser::parse_and() {
  const uint32_t first = parse_not();
  if (first == kFail) return kFail;
  if (!peek_is(TokenKind::And)) return first;
  FilterExpr::Node node;
  node.kind = NodeKind::And;
  node.children.push_back(first);
  while (peek_is(TokenKind::And)) {
    ++pos_;
    const uint32_t next = parse_not();
    if (next == kFail) return kFail;
    node.children.push_back(next);
  }
  return add(std::move(node));
}

uint32_t Parser::parse_not() {
  // depth_ counts the nots and open parentheses on the current path; it is restored once the
  // operand is parsed so siblings do not add to each other's depth, e.g. "not not (a = 1)" reaches
  // 3 inside the group.
  const int entry_depth = depth_;
  int nots = 0;
  while (peek_is(TokenKind::Not)) {
    ++pos_;
    ++nots;
    // Checked per not, so a long run is refused as soon as it passes the bound, before any node is
    // built.
    if (++depth_ > kMaxNesting) return fail("expression nested too deeply");
  }
  uint32_t inner;
  if (peek_is(TokenKind::LParen)) {
    ++pos_;
    if (++depth_ > kMaxNesting) return fail("expression nested too deeply");
    inner = parse_or();
    if (inner == kFail) return kFail;
    if (!peek_is(TokenKind::RParen)) return fail("expected ')'");
    ++pos_;
  } else {
    inner = parse_predicate();
    if (inner == kFail) return kFail;
  }
  // Restored before the Not nodes are built, since those need no depth.
  depth_ = entry_depth;
  // Wraps innermost first: "not not a" yields Not(Not(a)), each Not added after its child.
  for (int i = 0; i < nots; ++i) {
    FilterExpr::Node node;
    node.kind = NodeKind::Not;
    node.children.push_back(inner);
    inner = add(std::move(node));
  }
  return inner;
}

// Consumes exactly one literal token into out; on any other token, or at the end of input, it
// records an error and leaves pos_ unchanged.
bool Parser::parse_literal(Literal& out) {
  const Token* t = peek();
  if (t != nullptr) {
    switch (t->kind) {
      case TokenKind::Str:
        out.kind = Literal::Kind::Str;
        out.str = t->text;
        ++pos_;
        return true;
      case TokenKind::Num:
        out.kind = Literal::Kind::Num;
        out.num = t->num;
        ++pos_;
        return true;
      case TokenKind::True:
      case TokenKind::False:
        out.kind = Literal::Kind::Bool;
        out.boolean = t->kind == TokenKind::True;
        ++pos_;
        return true;
      case TokenKind::Null:
        out.kind = Literal::Kind::Null;
        ++pos_;
        return true;
      default: break;
    }
  }
  // t is null at the end of input, which debug_string renders as "None".
  fail("expected literal, got " + debug_string(t));
  return false;
}

// '[' [ literal { ',' literal } ] ']' — empty allowed, trailing comma not.
bool Parser::parse_list(std::vector<Literal>& out) {
  if (!peek_is(TokenKind::LBracket)) {
    fail(std::string("expected ") + token_kind_name(TokenKind::LBracket) + ", got " +
         debug_string(peek()));
    return false;
  }
  ++pos_;
  // "[]" is accepted and leaves out empty.
  if (peek_is(TokenKind::RBracket)) {
    ++pos_;
    return true;
  }
  while (true) {
    Literal lit;
    // Elements may be of different literal kinds; nothing here requires them to match.
    if (!parse_literal(lit)) return false;
    out.push_back(std::move(lit));
    if (peek_is(TokenKind::Comma)) {
      ++pos_;
      continue;
    }
    if (peek_is(TokenKind::RBracket)) {
      ++pos_;
      return true;
    }
    fail(std::string("expected ") + token_kind_name(TokenKind::RBracket) + ", got " +
         debug_string(peek()));
    return false;
  }
}

// Reads field name, optional not, operator and its argument into one leaf node.
uint32_t Parser::parse_predicate() {
  const Token* t = peek();
  if (t == nullptr || t->kind != TokenKind::Ident) {
    return fail("expected field name, got " + debug_string(t));
  }
  FilterExpr::Node node;
  node.field = t->text;
  ++pos_;
  // A not right after the field name negates the predicate itself, as in "tags not in [1]";
  // comparison operators refuse it below.
  if (peek_is(TokenKind::Not)) {
    node.negated = true;
    ++pos_;
  }
  const Token* op = peek();
  if (op == nullptr) return fail(kExpectedOperator + debug_string(op));
  // Reads one literal and requires it to be a string, naming the argument in the error.
  auto string_argument = [&](const char* what) -> bool {
    Literal lit;
    if (!parse_literal(lit)) return false;
    if (lit.kind != Literal::Kind::Str) {
      fail(std::string(what) + " must be a string");
      return false;
    }
    node.literals.push_back(std::move(lit));
    return true;
  };
  switch (op->kind) {
    // A comparison accepts any literal kind, null included.
    case TokenKind::Op: {
      if (node.negated) return fail(kExpectedOperator + debug_string(op));
      node.kind = NodeKind::Compare;
      node.op = op->op;
      ++pos_;
      Literal lit;
      if (!parse_literal(lit)) return kFail;
      node.literals.push_back(std::move(lit));
      break;
    }
    case TokenKind::In:
    case TokenKind::ContainAll:
      node.kind = op->kind == TokenKind::In ? NodeKind::In : NodeKind::ContainAll;
      ++pos_;
      if (!parse_list(node.literals)) return kFail;
      break;
    case TokenKind::Like:
      node.kind = NodeKind::Like;
      ++pos_;
      if (!string_argument("like pattern")) return kFail;
      // The pattern is also kept as text in literals[0]; only the decoded copy is precomputed
      // here.
      node.pattern = decode_all(node.literals[0].str);
      break;
    case TokenKind::IsNull:
      // is_null takes no argument; the next token belongs to the enclosing expression.
      node.kind = NodeKind::IsNull;
      ++pos_;
      break;
    case TokenKind::HasPrefix:
      node.kind = NodeKind::HasPrefix;
      ++pos_;
      if (!string_argument("has_prefix argument")) return kFail;
      break;
    case TokenKind::HasSuffix:
      node.kind = NodeKind::HasSuffix;
      ++pos_;
      if (!string_argument("has_suffix argument")) return kFail;
      break;
    default: return fail(kExpectedOperator + debug_string(op));
  }
  return add(std::move(node));
}

// Tokenizer errors are returned unchanged; the parser sees only a complete token list.
Result<FilterExpr> parse_filter(std::string_view text) {
  auto tokens = tokenize(text);
  if (!tokens.ok()) return std::move(tokens).error();
  return Parser(std::move(tokens).value()).parse();
}

}  // namespace tesk::filter
