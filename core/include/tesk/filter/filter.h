// The filter language: tokens, parser, expression tree and its evaluation
// against one document, plus the compiled form used by the query path.
//
//   expr     := and-term { Or and-term }
//   and-term := not-term { And not-term }
//   not-term := Not not-term | '(' expr ')' | predicate
//   predicate:= Ident [Not] ( Op literal | In list | Like literal | IsNull
//                           | ContainAll list | HasPrefix literal | HasSuffix literal )
//
// Every parse failure is an InvalidArgument error "invalid filter: {why}".
// Evaluation never fails: a value of the wrong JSON type simply does not match.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tesk/error.h"
#include "tesk/json.h"
#include "tesk/model.h"

namespace tesk::filter {

// How many '(' and `not` may enclose a predicate. Deeper input is refused so
// that neither the parser nor the evaluator can run out of stack.
inline constexpr int kMaxNesting = 256;

enum class CmpOp : uint8_t { Eq, Ne, Gt, Ge, Lt, Le };
const char* cmp_op_name(CmpOp op);  // "Eq", "Ne", ...

enum class TokenKind : uint8_t {
  Ident,
  Str,
  Num,
  Op,
  And,
  Or,
  Not,
  In,
  Like,
  IsNull,
  ContainAll,
  HasPrefix,
  HasSuffix,
  True,
  False,
  Null,
  LParen,
  RParen,
  LBracket,
  RBracket,
  Comma,
};
const char* token_kind_name(TokenKind kind);  // "Ident", "LBracket", ...

struct Token {
  TokenKind kind = TokenKind::Comma;
  std::string text;      // Ident (as written) and Str (unescaped)
  double num = 0;        // Num
  CmpOp op = CmpOp::Eq;  // Op

  static Token ident(std::string s) { return {TokenKind::Ident, std::move(s), 0, CmpOp::Eq}; }
  static Token str(std::string s) { return {TokenKind::Str, std::move(s), 0, CmpOp::Eq}; }
  static Token number(double v) { return {TokenKind::Num, {}, v, CmpOp::Eq}; }
  static Token cmp(CmpOp o) { return {TokenKind::Op, {}, 0, o}; }
  static Token of(TokenKind k) { return {k, {}, 0, CmpOp::Eq}; }
};

// Debug form of a token: `Ident("x")`, `Num(5.0)`, `Op(Ge)`, `Comma`.
std::string debug_string(const Token& token);
// Debug form of an optional token: `None`, or `Some(` debug form `)`.
std::string debug_string(const Token* token);
// Shortest round-trip digits with at least one fractional digit ("5.0",
// "0.25"); exponent form below 1e-4 and from 1e16 up ("1e-5", "1e16").
void append_debug_f64(std::string& out, double v);

// The error every parse failure becomes: InvalidArgument "invalid filter: {why}".
Error invalid(std::string_view why);

Result<std::vector<Token>> tokenize(std::string_view text);

struct Literal {
  enum class Kind : uint8_t { Str, Num, Bool, Null };
  Kind kind = Kind::Null;
  bool boolean = false;
  double num = 0;
  std::string str;
};

enum class NodeKind : uint8_t {
  And,
  Or,
  Not,
  Compare,
  In,
  Like,
  IsNull,
  ContainAll,
  HasPrefix,
  HasSuffix,
};

// A parsed expression. Nodes live in one flat array and refer to their
// children by index, so the tree is copied, moved and destroyed without
// recursion whatever its shape; And/Or hold their whole chain of operands
// (evaluated left to right with short-circuit) rather than a left-deep tree.
class FilterExpr {
 public:
  struct Node {
    NodeKind kind = NodeKind::Compare;
    bool negated = false;
    CmpOp op = CmpOp::Eq;
    std::string field;
    std::vector<uint32_t> children;  // And/Or: two or more operands; Not: one
    // Compare: one; In/ContainAll: the list; Like/HasPrefix/HasSuffix: the string
    std::vector<Literal> literals;
    std::vector<char32_t> pattern;  // Like: the pattern as characters
  };

  bool matches(const Doc& doc) const;

  // The tree as an S-expression, e.g. `(or (not (a == 1.0)) (b == 2.0))`.
  std::string describe() const;

  const Node& root() const { return nodes_[root_]; }
  const Node& node(uint32_t index) const { return nodes_[index]; }
  size_t node_count() const { return nodes_.size(); }

 private:
  friend class Parser;
  bool eval(uint32_t index, const Doc& doc) const;
  static bool eval_predicate(const Node& node, const Doc& doc);
  void describe_node(uint32_t index, std::string& out) const;

  std::vector<Node> nodes_;
  uint32_t root_ = 0;
};

// Recursive descent over a token sequence; nesting is bounded by kMaxNesting.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}
  Result<FilterExpr> parse();

 private:
  static constexpr uint32_t kFail = UINT32_MAX;

  const Token* peek() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }
  bool peek_is(TokenKind kind) const { return pos_ < tokens_.size() && tokens_[pos_].kind == kind; }
  uint32_t fail(std::string why);
  uint32_t add(FilterExpr::Node node);

  uint32_t parse_or();
  uint32_t parse_and();
  uint32_t parse_not();
  uint32_t parse_predicate();
  bool parse_literal(Literal& out);
  bool parse_list(std::vector<Literal>& out);

  std::vector<Token> tokens_;
  size_t pos_ = 0;
  int depth_ = 0;
  FilterExpr expr_;
  std::string error_;
};

Result<FilterExpr> parse_filter(std::string_view text);

// The value a predicate sees for a name: for "id" the document's id (even if
// a field of that name exists), else the field of exactly that name (a dot is
// part of the name, not a path), else absent. A copy; evaluation borrows.
std::optional<Json> field_value(const Doc& doc, const std::string& name);

// The query path's form of an optional expression.
class CompiledFilter {
 public:
  enum class State : uint8_t { None, Invalid, Expr };

  CompiledFilter() = default;
  static CompiledFilter invalid_filter() { return CompiledFilter(State::Invalid); }
  explicit CompiledFilter(FilterExpr expr)
      : CompiledFilter(std::make_shared<const FilterExpr>(std::move(expr))) {}
  // Shares a parsed expression (immutable, so any number of queries and
  // threads may evaluate it at once).
  explicit CompiledFilter(std::shared_ptr<const FilterExpr> expr)
      : state_(State::Expr), expr_(std::move(expr)) {}

  State state() const { return state_; }
  const FilterExpr* expr() const { return state_ == State::Expr ? expr_.get() : nullptr; }

 private:
  explicit CompiledFilter(State s) : state_(s) {}
  State state_ = State::None;
  std::shared_ptr<const FilterExpr> expr_;
};

// No text → None; text that parses → Expr; text that does not → Invalid
// (the error is dropped: such a filter selects nothing). Each thread keeps
// the last few texts it parsed: a query whose filter was checked when the
// query was built parses it once, and a filter repeated query after query
// is parsed once.
CompiledFilter compile_filter(const std::optional<std::string>& text);

// JSON equality that keeps number kinds apart: integers equal integers of the
// same value, floats equal floats, and 1 never equals 1.0.
bool strict_json_equal(const Json& a, const Json& b);

// A query's equality map (every entry must be a field of the document with a
// strictly equal value; a document with no fields never matches a non-empty
// map; "id" is an ordinary name here) and then its compiled expression.
bool matches_filter(const Doc& doc, const std::optional<std::map<std::string, Json>>& equality,
                    const CompiledFilter& filter);

}  // namespace tesk::filter
