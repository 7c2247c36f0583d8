/*
 * Tests the filter language from end to end. The stages covered are tokenizing and the debug form
 * of tokens, parse errors and tree shape, the nesting limit, evaluation against documents, the
 * compiled path with an optional equality map, and the collection query built on it. The helpers
 * in the anonymous namespace wrap tokenize, parse_filter and json_parse, so most tests are a table
 * of cases checked in one loop. A replaced global operator new counts the heap allocations made on
 * the current thread while a thread_local flag is set. The allocation test sets that flag only
 * around repeated matches calls on an already parsed expression.
 */
#include "tesk/filter/filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

#include "tesk/engine/collection.h"

using namespace tesk;
using namespace tesk::filter;

// Counts heap allocations made by this thread while armed, to show that
// evaluation of a compiled filter allocates nothing per document. Sanitizer
// builds bring their own allocator, so the count is only taken without them.
#if defined(__SANITIZE_ADDRESS__)
#define TESK_COUNT_ALLOCS 0
#else
// When this is 1, the replacement new and delete below are compiled in and
// EvaluationAllocatesNothing runs. When it is 0, that test skips itself at runtime.
#define TESK_COUNT_ALLOCS 1
#endif

namespace {
// Thread-local, so only allocations made by the thread that set the flag are counted. Work on any
// other thread leaves the count alone.
thread_local bool g_count_allocs = false;
// Holds the number of counted allocations. The test resets it to zero before setting the flag, so
// the value covers one armed stretch only.
thread_local size_t g_allocs = 0;
}  // namespace

#if TESK_COUNT_ALLOCS
// The standard library routes every other form of new and delete through
// these two, so replacing them is enough to count and stays consistent.
// GCC pairs the inlined replacement new with free() and warns; underneath
// the pair is malloc/free, which is what the warning asks for.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  // The count is taken before malloc, so an allocation that then fails still counts.
  if (g_count_allocs) ++g_allocs;
  // malloc(0) may return null without failing, so a zero-byte request asks for one byte. A null
  // pointer then only ever means exhaustion.
  if (void* p = std::malloc(size ? size : 1)) return p;
  // Throwing is what the replaceable non-nothrow operator new must do on failure. Returning null
  // would break callers that never check.
  throw std::bad_alloc();
}
// Memory from the replacement new comes from malloc, so every delete must hand it back to free.
void operator delete(void* p) noexcept {
  std::free(p);
}
// The sized form ignores the size, since free does not need it.
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop
#endif

namespace {

// Builds a document whose fields are the top-level members of fields_json, which is expected to be
// a JSON object. Nested values are copied whole as one field. The default "{}" gives a document
// with an id and no fields.
Doc make_doc(const std::string& id, const char* fields_json = "{}") {
  Doc d;
  d.id = id;
  auto parsed = json_parse(fields_json);
  EXPECT_TRUE(parsed.ok()) << fields_json;
  for (auto& [k, v] : parsed.value().items()) d.fields[k] = v;
  return d;
}

// Parses text that a test expects to be valid. On failure it records a test failure and returns an
// expression that no document satisfies, because a field cannot be both is_null and not is_null.
// The calling test then carries on instead of stopping.
FilterExpr parse_ok(const std::string& text) {
  auto r = parse_filter(text);
  // The ternary reads error() only when r is not ok, so the message is only formed for a real
  // error.
  EXPECT_TRUE(r.ok()) << text << " → " << (r.ok() ? "" : r.error().message);
  if (!r.ok()) return parse_filter("never_matches is_null and never_matches not is_null").value();
  return std::move(r).value();
}

// Returns the parse error message, or "<parsed: tree>" when the text unexpectedly parses. That way
// a wrong case fails the comparison and shows what was built. Every parse error is also checked to
// be InvalidArgument.
std::string parse_error(const std::string& text) {
  auto r = parse_filter(text);
  if (r.ok()) return "<parsed: " + r.value().describe() + ">";
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidArgument) << text;
  return r.error().message;
}

// Joins the debug form of each token with a single space. Empty input gives an empty string, and a
// tokenizer error gives "error: " plus its message.
std::string token_list(const std::string& text) {
  auto r = tokenize(text);
  if (!r.ok()) return "error: " + r.error().message;
  std::string out;
  for (const Token& t : r.value()) {
    if (!out.empty()) out += ' ';
    out += debug_string(t);
  }
  return out;
}

// Parses expr again on every call, so each case is evaluated on its own fresh tree.
bool eval(const std::string& expr, const Doc& doc) {
  return parse_ok(expr).matches(doc);
}

}  // namespace

// Checks each text against its token list, written in the debug form.
TEST(FilterTokenize, Tokens) {
  struct Case {
    std::string text;
    std::string tokens;
  };
  // Operators take at most two characters, longest first. "!==" is Op(Ne) followed by Op(Eq),
  // "===" is Op(Eq) Op(Eq), and "=>" is Op(Eq) Op(Gt). A minus directly before a digit starts a
  // number, so "1-2" is two numbers. An unknown escape keeps only its character, so '\n' gives
  // "n". Unicode spaces such as U+3000 and U+00A0 separate tokens like ASCII whitespace does.
  const Case cases[] = {
      {"a == 1", R"(Ident("a") Op(Eq) Num(1.0))"},
      {"a=1", R"(Ident("a") Op(Eq) Num(1.0))"},
      {"a != 1 > >= < <=", R"(Ident("a") Op(Ne) Num(1.0) Op(Gt) Op(Ge) Op(Lt) Op(Le))"},
      {"! !== === =>", "Not Op(Ne) Op(Eq) Op(Eq) Op(Eq) Op(Eq) Op(Gt)"},
      {"&& || ( ) [ ] ,", "And Or LParen RParen LBracket RBracket Comma"},
      {"and OR Not iN LIKE Is_Null CONTAIN_ALL has_PREFIX Has_Suffix TRUE False nULL",
       "And Or Not In Like IsNull ContainAll HasPrefix HasSuffix True False Null"},
      // The Kelvin sign lower-cases to 'k'.
      {"li\u212Ae", "Like"},
      {"Name nameX _x x_1 a.b.c",
       R"(Ident("Name") Ident("nameX") Ident("_x") Ident("x_1") Ident("a.b.c"))"},
      {"größe 名前 x²", R"(Ident("größe") Ident("名前") Ident("x²"))"},
      {"-5 0.25 1. 007 -0 3.50", "Num(-5.0) Num(0.25) Num(1.0) Num(7.0) Num(-0.0) Num(3.5)"},
      // No exponent form: "1e5" is a number followed by a word.
      {"1e5", R"(Num(1.0) Ident("e5"))"},
      {"a==-1", R"(Ident("a") Op(Eq) Num(-1.0))"},
      {"1-2", "Num(1.0) Num(-2.0)"},
      {R"('it\'s' "say \"hi\"" 'a\\b' 'a\nb' "it's" '')",
       R"(Str("it's") Str("say \"hi\"") Str("a\\b") Str("anb") Str("it's") Str(""))"},
      {"\u3000a\u00A0==\t1\n", R"(Ident("a") Op(Eq) Num(1.0))"},
      {"", ""},
  };
  // The case text is streamed with each failure, so the failing row can be told apart in the
  // table.
  for (const Case& c : cases) EXPECT_EQ(token_list(c.text), c.tokens) << c.text;
}

// Checks debug_string for each token kind, which is the form quoted in parse error messages.
TEST(FilterTokenize, DebugForms) {
  struct Case {
    Token token;
    std::string text;
  };
  const Case cases[] = {
      {Token::number(5), "Num(5.0)"},
      {Token::number(0.25), "Num(0.25)"},
      {Token::number(-2.5), "Num(-2.5)"},
      {Token::number(0.0001), "Num(0.0001)"},
      {Token::number(0.00001), "Num(1e-5)"},
      {Token::number(0.000012), "Num(1.2e-5)"},
      {Token::number(1e15), "Num(1000000000000000.0)"},
      {Token::number(9999999999999998), "Num(9999999999999998.0)"},
      {Token::number(1e16), "Num(1e16)"},
      {Token::number(1e20), "Num(1e20)"},
      {Token::number(123456789012345680000.0), "Num(1.2345678901234568e20)"},
      {Token::number(0.1 + 0.2), "Num(0.30000000000000004)"},
      {Token::number(-0.0), "Num(-0.0)"},
      {Token::number(std::numeric_limits<double>::infinity()), "Num(inf)"},
      {Token::str("a\"b\\c\td\re\nf"), R"(Str("a\"b\\c\td\re\nf"))"},
      {Token::str("it's"), R"(Str("it's"))"},
      {Token::str(std::string("a\0b", 3)), R"(Str("a\0b"))"},
      {Token::str("\x1b\x7f"), R"(Str("\u{1b}\u{7f}"))"},
      {Token::str("é€😀"), R"(Str("é€😀"))"},
      // Format characters and combining marks are escaped, as are separators
      // other than the plain space.
      {Token::str("a\u200Bb\u0301 \u00A0"), R"(Str("a\u{200b}b\u{301} \u{a0}"))"},
      {Token::str("\xff"), "Str(\"\uFFFD\")"},
      {Token::ident("x"), R"(Ident("x"))"},
      {Token::cmp(CmpOp::Ge), "Op(Ge)"},
      {Token::of(TokenKind::Comma), "Comma"},
      {Token::of(TokenKind::ContainAll), "ContainAll"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_string(c.token), c.text);
  // A null token pointer prints as None and a present one as Some(...). This is how "got ..."
  // reports running out of input.
  EXPECT_EQ(debug_string(nullptr), "None");
  const Token t = Token::ident("x");
  EXPECT_EQ(debug_string(&t), R"(Some(Ident("x")))");
}

// Checks the message for each malformed filter. Tokenizer errors come first because the whole text
// is tokenized before parsing.
TEST(FilterParse, ErrorMessages) {
  // The message shared by all cases where a field name is followed by something that is not an
  // operator.
  const std::string op_msg =
      "invalid filter: expected comparison/in/like/is_null/contain_all/has_prefix/has_suffix "
      "operator, got ";
  struct Case {
    std::string text;
    std::string message;
  };
  // "position" counts tokens, not characters. In "a == 1 b" the tokens a, ==, 1 sit at 0 to 2 and
  // b is at 3. In "(a is_null) (b is_null)" the second "(" is token 4. "- 1", ".5" and "+5" are
  // refused because a sign must touch its digits and a number cannot start with a dot.
  const Case cases[] = {
      {"", "invalid filter: expected field name, got None"},
      {" \t\n ", "invalid filter: expected field name, got None"},
      {"a & b", "invalid filter: unexpected operator: &"},
      {"a | b", "invalid filter: unexpected operator: |"},
      {"a == 1 &", "invalid filter: unexpected operator: &"},
      {"a == 1 # x", "invalid filter: unexpected character: #"},
      {"a == - 1", "invalid filter: unexpected character: -"},
      {"a == .5", "invalid filter: unexpected character: ."},
      {"a == +5", "invalid filter: unexpected character: +"},
      {"a == ²", "invalid filter: unexpected character: ²"},
      {"a == €", "invalid filter: unexpected character: €"},
      {"s == 'a", "invalid filter: unterminated string literal"},
      {"s == \"a'", "invalid filter: unterminated string literal"},
      {"s == 'a\\'", "invalid filter: unterminated string literal"},
      {"s == 'a\\", "invalid filter: unterminated string literal"},
      // The tokenizer runs over the whole text before the parser.
      {"== 'x", "invalid filter: unterminated string literal"},
      {"a == 1.2.3", "invalid filter: invalid number: 1.2.3"},
      {"a == -1..", "invalid filter: invalid number: -1.."},
      {"'a' == 1", R"(invalid filter: expected field name, got Some(Str("a")))"},
      {"1 == a", "invalid filter: expected field name, got Some(Num(1.0))"},
      {"10000000000000000 == a", "invalid filter: expected field name, got Some(Num(1e16))"},
      {"0.00001 == a", "invalid filter: expected field name, got Some(Num(1e-5))"},
      {"(", "invalid filter: expected field name, got None"},
      {"a == 1 and", "invalid filter: expected field name, got None"},
      {"a == 1 or or b == 2", "invalid filter: expected field name, got Some(Or)"},
      {"not", "invalid filter: expected field name, got None"},
      {"and == 1", "invalid filter: expected field name, got Some(And)"},
      {"a", op_msg + "None"},
      {"a b", op_msg + R"(Some(Ident("b")))"},
      {"a not == 1", op_msg + "Some(Op(Eq))"},
      {"a not >= 1", op_msg + "Some(Op(Ge))"},
      {"a not", op_msg + "None"},
      {"a not not in [1]", op_msg + "Some(Not)"},
      {"a , 1", op_msg + "Some(Comma)"},
      {"a == b", R"(invalid filter: expected literal, got Some(Ident("b")))"},
      {"a ==", "invalid filter: expected literal, got None"},
      {"a == (1)", "invalid filter: expected literal, got Some(LParen)"},
      {"a in [1, 2,]", "invalid filter: expected literal, got Some(RBracket)"},
      {"a in [,]", "invalid filter: expected literal, got Some(Comma)"},
      {"a in [x]", R"(invalid filter: expected literal, got Some(Ident("x")))"},
      {"a in 1", "invalid filter: expected LBracket, got Some(Num(1.0))"},
      {"a in", "invalid filter: expected LBracket, got None"},
      {"a contain_all ('x')", "invalid filter: expected LBracket, got Some(LParen)"},
      {"a in [1 2]", "invalid filter: expected RBracket, got Some(Num(2.0))"},
      {"a in [1", "invalid filter: expected RBracket, got None"},
      {"a contain_all [1; 2]", "invalid filter: unexpected character: ;"},
      {"(a == 1", "invalid filter: expected ')'"},
      {"(a == 1 b", "invalid filter: expected ')'"},
      {"((a == 1) or (b == 2)", "invalid filter: expected ')'"},
      {"a like 1", "invalid filter: like pattern must be a string"},
      {"a not like null", "invalid filter: like pattern must be a string"},
      {"a like", "invalid filter: expected literal, got None"},
      {"a has_prefix true", "invalid filter: has_prefix argument must be a string"},
      {"a has_suffix 5", "invalid filter: has_suffix argument must be a string"},
      {"a == 1 b", "invalid filter: unexpected trailing tokens in filter near position 3"},
      {"a == 1)", "invalid filter: unexpected trailing tokens in filter near position 3"},
      {"a >= 1e5", "invalid filter: unexpected trailing tokens in filter near position 3"},
      {"(a is_null) (b is_null)",
       "invalid filter: unexpected trailing tokens in filter near position 4"},
      // Keywords are case-insensitive: LIKE is the like operator.
      {"a LIKE 5", "invalid filter: like pattern must be a string"},
  };
  // Each message is compared exactly, so any change to its wording breaks these cases.
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;

  // display() puts the error kind in front of the message, as "invalid argument: ".
  auto r = parse_filter("a ==");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "invalid argument: invalid filter: expected literal, got None");
}

// Checks the tree that describe() prints in prefix form. Numbers show as doubles and "=" shows as
// "==".
TEST(FilterParse, Structure) {
  struct Case {
    std::string text;
    std::string tree;
  };
  // A run of the same connective becomes one node holding every operand in order. Four or'ed
  // comparisons therefore give one "or" with four children instead of nested pairs.
  const Case cases[] = {
      // Precedence: not binds tighter than and, and tighter than or.
      {"not a == 1 or b == 2", "(or (not (a == 1.0)) (b == 2.0))"},
      {"a == 1 or b == 2 and c == 3", "(or (a == 1.0) (and (b == 2.0) (c == 3.0)))"},
      {"a == 1 and b == 2 or c == 3", "(or (and (a == 1.0) (b == 2.0)) (c == 3.0))"},
      {"(a == 1 or b == 2) and c == 3", "(and (or (a == 1.0) (b == 2.0)) (c == 3.0))"},
      {"not (a == 1 and b == 2)", "(not (and (a == 1.0) (b == 2.0)))"},
      {"not not a == 1", "(not (not (a == 1.0)))"},
      // Chains are held whole, operands left to right.
      {"a = 1 or b = 2 or c = 3 or d = 4", "(or (a == 1.0) (b == 2.0) (c == 3.0) (d == 4.0))"},
      {"a = 1 && b != 'x' || !c is_null && d < 2",
       R"((or (and (a == 1.0) (b != "x")) (and (not (c is_null)) (d < 2.0))))"},
      {"a == 1 AND b == 2", "(and (a == 1.0) (b == 2.0))"},
      {"A == 1", "(A == 1.0)"},
      {"a.b >= -2.5", "(a.b >= -2.5)"},
      {"id == 'doc1'", R"((id == "doc1"))"},
      {"x in [1, 'a', true, FALSE, null]", R"((x in [1.0, "a", true, false, null]))"},
      {"x not in []", "(x not in [])"},
      {"name not like 'a%'", R"((name not like "a%"))"},
      {"x not is_null", "(x not is_null)"},
      {"t contain_all ['a', 2]", R"((t contain_all ["a", 2.0]))"},
      {"s has_prefix 'p' and s not has_suffix \"q\"",
       R"((and (s has_prefix "p") (s not has_suffix "q")))"},
      {"x == true or x != null or x <= 'b' or x > 0",
       R"((or (x == true) (x != null) (x <= "b") (x > 0.0)))"},
  };
  // describe() of the parsed tree must match the expected text for each case.
  for (const Case& c : cases) EXPECT_EQ(parse_ok(c.text).describe(), c.tree) << c.text;
}

// Each "not" (or "!") and each "(" adds one enclosing level. The parser refuses anything past
// kMaxNesting with one fixed message.
TEST(FilterParse, DeepNestingIsRefused) {
  const std::string deep = "invalid filter: expression nested too deeply";
  // Wraps a comparison in n matching pairs of parentheses.
  auto parens = [](size_t n) { return std::string(n, '(') + "a == 1" + std::string(n, ')'); };
  auto not_run = [](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "not ";
    return s;
  };
  // Puts n "not " words before a comparison. An even n leaves the comparison's result unchanged.
  auto nots = [&](size_t n) { return not_run(n) + "a == 1"; };
  // Exactly kMaxNesting levels still parse and evaluate. One more is refused.
  EXPECT_TRUE(parse_ok(parens(kMaxNesting)).matches(make_doc("d", R"({"a": 1})")));
  EXPECT_EQ(parse_error(parens(kMaxNesting + 1)), deep);
  // Far past the limit the depth message still comes back, not any other error.
  EXPECT_EQ(parse_error(parens(100000)), deep);
  // Opening parentheses alone give the depth error, not "expected field name". Depth is therefore
  // checked as each "(" is entered, before the end of input is reached.
  EXPECT_EQ(parse_error(std::string(100000, '(')), deep);
  // "!" counts toward depth just like the word not.
  EXPECT_EQ(parse_error(std::string(100000, '!') + "a == 1"), deep);

  // An even number of nots is the identity; 256 is still accepted.
  EXPECT_TRUE(parse_ok(nots(kMaxNesting)).matches(make_doc("d", R"({"a": 1})")));
  EXPECT_EQ(parse_error(nots(kMaxNesting + 1)), deep);
  EXPECT_EQ(parse_error(nots(100000)), deep);

  // Parentheses and nots count together.
  EXPECT_EQ(parse_error(not_run(200) + "(" + not_run(56) + "(a == 1))"), deep);
  // 200 nots, one "(" and 55 nots make 256 levels, which is accepted.
  EXPECT_TRUE(parse_filter(not_run(200) + "(" + not_run(55) + "a == 1)").ok());
  // Siblings do not add up: only enclosing levels count.
  std::string wide;
  // A thousand siblings, each 100 deep, hold 100000 parentheses in all, yet the deepest path is
  // only 100 levels. Only that path is measured.
  for (int i = 0; i < 1000; ++i) wide += (i ? " or " : "") + parens(100);
  EXPECT_TRUE(parse_filter(wide).ok());
}

// Builds chains of 100000 "id != 'x<i>'" terms. Each chain is parsed, copied, evaluated and
// destroyed.
TEST(FilterParse, LongFlatChains) {
  // Generated id lists: 100k operands in one chain evaluate, copy and are
  // destroyed without recursion over the chain.
  for (const char* joiner : {" or ", " and ", " || "}) {
    std::string text;
    const int n = 100000;
    for (int i = 0; i < n; ++i) {
      if (i) text += joiner;
      text += "id != 'x" + std::to_string(i) + "'";
    }
    FilterExpr expr = parse_ok(text);
    // One node per comparison plus a single node for the whole chain, since the chain is kept
    // flat.
    EXPECT_EQ(expr.node_count(), static_cast<size_t>(n) + 1);
    FilterExpr copy = expr;
    // "y" differs from every "x<i>", so every term holds and both or and and chains match.
    EXPECT_TRUE(copy.matches(make_doc("y")));
    // For id "x99999" the last term is false. The "or" chains still match through the other terms,
    // but the "and" chain fails. joiner[1] is 'a' only for " and ".
    EXPECT_EQ(expr.matches(make_doc("x" + std::to_string(n - 1))), joiner[1] != 'a');
  }
}

// Checks single comparisons and boolean structure across JSON value kinds.
TEST(FilterEval, Matches) {
  struct Case {
    std::string expr;
    const char* fields;
    bool match;
  };
  // Values of different kinds are never equal, so == is false and != is true for them. Ordering
  // holds only between two numbers or two strings, never for booleans or null. The huge integer
  // still matches because both sides become the same double.
  const Case cases[] = {
      // Numbers compare as floats whatever their JSON kind.
      {"n == 1", R"({"n": 1})", true},
      {"n == 1", R"({"n": 1.0})", true},
      {"n == 1", R"({"n": -1})", false},
      {"n == 1", R"({"n": "1"})", false},
      {"n == 1", R"({"n": true})", false},
      {"n == 1", R"({"n": [1]})", false},
      {"n == -3.5", R"({"n": -3.5})", true},
      {"n == 18446744073709551615", R"({"n": 18446744073709551615})", true},
      {"n != 1", R"({"n": 2})", true},
      {"n != 1", R"({"n": 1})", false},
      {"n != 1", R"({"n": "1"})", true},
      {"n != 1", R"({"n": null})", true},
      {"n > 2", R"({"n": 3})", true},
      {"n > 2", R"({"n": 2.5})", true},
      {"n > 2", R"({"n": 2})", false},
      {"n > 2", R"({"n": "3"})", false},
      {"n >= 2", R"({"n": 2})", true},
      {"n < 2", R"({"n": -5})", true},
      {"n <= -1", R"({"n": -1})", true},
      {"n < 2", R"({"n": null})", false},
      {"n < 2", R"({"n": false})", false},
      // Strings: same bytes for equality, byte order for ranges.
      {"s == 'abc'", R"({"s": "abc"})", true},
      {"s == 'abc'", R"({"s": "ABC"})", false},
      {"s == 'abc'", R"({"s": 5})", false},
      {"s != 'abc'", R"({"s": "abd"})", true},
      {"s != 'abc'", R"({"s": 5})", true},
      {"s >= 'b'", R"({"s": "b"})", true},
      {"s >= 'b'", R"({"s": "ba"})", true},
      {"s >= 'b'", R"({"s": "a"})", false},
      {"s > 'b'", R"({"s": "b"})", false},
      {"s < 'b'", R"({"s": "B"})", true},
      {"s < 'ab'", R"({"s": "a"})", true},  // a proper prefix is smaller
      {"s > 'z'", R"({"s": "é"})", true},   // UTF-8 bytes above ASCII
      {"s > 'a'", R"({"s": 5})", false},
      {"s == 'it\\'s'", R"({"s": "it's"})", true},
      {"s == \"a\\\\b\"", R"({"s": "a\\b"})", true},
      {"s == 'é'", R"({"s": "é"})", true},
      // Booleans and null.
      {"b == true", R"({"b": true})", true},
      {"b == TRUE", R"({"b": 1})", false},
      {"b != true", R"({"b": false})", true},
      {"b != true", R"({"b": "true"})", true},
      {"b != false", R"({"b": false})", false},
      {"b > false", R"({"b": true})", false},
      {"x == null", R"({"x": null})", true},
      {"x == null", R"({"x": 0})", false},
      {"x != null", R"({"x": 0})", true},
      {"x != null", R"({"x": null})", false},
      {"x >= null", R"({"x": null})", false},
      // in: scalars only; each literal against its own kind.
      {"x in [1, 'a']", R"({"x": 1.0})", true},
      {"x in [1, 'a']", R"({"x": "a"})", true},
      {"x in [1, 'a']", R"({"x": "1"})", false},
      {"x in [null]", R"({"x": null})", true},
      {"x in [true]", R"({"x": true})", true},
      {"x in [1]", R"({"x": [1]})", false},
      {"x in [1]", R"({"x": {"a": 1}})", false},
      {"x not in [1]", R"({"x": [1]})", true},
      {"x not in [1, 2]", R"({"x": 2})", false},
      {"x not in [1, 2]", R"({"x": 3})", true},
      {"x in []", R"({"x": 1})", false},
      {"x not in []", R"({"x": 1})", true},
      {"x in []", R"({"x": null})", false},
      {"x not in []", R"({"x": null})", true},
      // is_null.
      {"x is_null", R"({"x": null})", true},
      {"x is_null", R"({"x": 0})", false},
      {"x not is_null", R"({"x": null})", false},
      {"x not is_null", R"({"x": ""})", true},
      // Names are whole: a dot is part of the name; case matters.
      {"a.b == 1", R"({"a.b": 1})", true},
      {"a.b == 1", R"({"a": {"b": 1}})", false},
      {"A == 1", R"({"a": 1})", false},
      {"a = 1", R"({"a": 1})", true},
      {"größe > 3", R"({"größe": 4})", true},
      // Boolean structure, with short-circuit.
      {"a == 1 AND b == 2", R"({"a": 1, "b": 2})", true},
      {"a == 1 and b == 2", R"({"a": 1, "b": 3})", false},
      {"a == 1 or b == 2", R"({"a": 0, "b": 2})", true},
      {"not a == 1 or b == 2", R"({"a": 1, "b": 0})", false},
      {"not a == 1 or b == 2", R"({"a": 2, "b": 0})", true},
      {"a == 1 or b == 2 and c == 3", R"({"a": 1, "b": 0, "c": 0})", true},
      {"(a == 1 or b == 2) and c == 3", R"({"a": 1, "b": 0, "c": 0})", false},
      {"category == 'news' and (year >= 2020 or pinned is_null) and tags contain_all ['a', 'b']",
       R"({"category": "news", "year": 2019, "tags": ["b", "c", "a"]})", true},
      {"category == 'news' and (year >= 2020 or pinned is_null) and tags contain_all ['a', 'b']",
       R"({"category": "news", "year": 2019, "pinned": true, "tags": ["a", "b"]})", false},
  };
  // Each case builds its document with id "d" and evaluates the expression freshly.
  for (const Case& c : cases) {
    EXPECT_EQ(eval(c.expr, make_doc("d", c.fields)), c.match) << c.expr << " on " << c.fields;
  }
}

// Checks that a NaN field is unequal to everything and unordered against every number.
TEST(FilterEval, NaNNeverEqualsAndNeverOrders) {
  Doc d = make_doc("d");
  // NaN is written straight into the field because JSON text cannot express it.
  d.fields["n"] = std::nan("");
  EXPECT_FALSE(eval("n == 1", d));
  EXPECT_TRUE(eval("n != 1", d));
  for (const char* e : {"n > 1", "n >= 1", "n < 1", "n <= 1"}) EXPECT_FALSE(eval(e, d)) << e;
  // in uses the same equality, so NaN is never found in the list.
  EXPECT_FALSE(eval("n in [1]", d));
}

// Checks evaluation when the named field is missing from the document.
TEST(FilterEval, AbsentField) {
  // For a document without x: comparisons are false in both directions,
  // in/like/contain_all/has_prefix/has_suffix are false and their not
  // forms true, and is_null is true.
  const Doc d = make_doc("d", R"({"y": 1})");
  struct Case {
    std::string expr;
    bool match;
  };
  const Case cases[] = {
      {"x == 1", false},
      {"x != 1", false},
      {"x == null", false},
      {"x != null", false},
      {"x > 0", false},
      {"x <= 'z'", false},
      {"not x == 1", true},
      {"not x != 1", true},
      {"x in [1]", false},
      {"x not in [1]", true},
      {"x in []", false},
      {"x not in []", true},
      {"x like '%'", false},
      {"x not like '%'", true},
      {"x contain_all []", false},
      {"x not contain_all []", true},
      {"x has_prefix ''", false},
      {"x not has_prefix ''", true},
      {"x has_suffix ''", false},
      {"x not has_suffix ''", true},
      {"x is_null", true},
      {"x not is_null", false},
  };
  for (const Case& c : cases) EXPECT_EQ(eval(c.expr, d), c.match) << c.expr;
  // A document without any field behaves the same.
  for (const Case& c : cases) EXPECT_EQ(eval(c.expr, make_doc("e")), c.match) << c.expr;
}

// Checks that the name id always refers to Doc.id, even when the fields map holds a key "id".
TEST(FilterEval, IdIsTheDocumentId) {
  const Doc plain = make_doc("doc1", R"({"x": 1})");
  const Doc shadow = make_doc("doc1", R"({"id": "other"})");
  // The shadow document's field "id" is "other", yet every result matches the plain document.
  for (const Doc* d : {&plain, &shadow}) {
    EXPECT_TRUE(eval("id == 'doc1'", *d));
    EXPECT_FALSE(eval("id == 'other'", *d));
    EXPECT_TRUE(eval("id in ['a', 'doc1']", *d));
    EXPECT_TRUE(eval("id like 'doc_'", *d));
    EXPECT_TRUE(eval("id has_prefix 'doc'", *d));
    EXPECT_FALSE(eval("id is_null", *d));
    EXPECT_TRUE(eval("id > 'doc0'", *d));
    // Names are case-sensitive and neither document has a field "ID", so this is false.
    EXPECT_FALSE(eval("ID == 'doc1'", *d));
  }
  // field_value gives the document id for "id", the field's value for other names, and nullopt
  // when the field is missing.
  EXPECT_EQ(field_value(shadow, "id"), Json("doc1"));
  EXPECT_EQ(field_value(shadow, "x"), std::nullopt);
  EXPECT_EQ(field_value(plain, "x"), Json(1));
}

// Checks like patterns. % and * match any run, including an empty one, and _ matches exactly one
// code point.
TEST(FilterEval, Like) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // For "%ab" on "aab", the run first tries to cover nothing. "a" matches, but the second "a"
  // fails against "b", so the run grows by one character and "ab" then fits.
  const Case cases[] = {
      {"ab%", "abc", true},
      {"ab%", "ab", true},
      {"ab%", "xab", false},
      {"ab*", "abzz", true},
      {"a_c", "abc", true},
      {"a_c", "ac", false},
      {"a_c", "abbc", false},
      {"%", "", true},
      {"%", "anything", true},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"_", "", false},
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"abc", "ABC", false},  // case-sensitive
      {"%b", "ab", true},
      {"%b", "ba", false},
      {"a%%*b", "ab", true},
      {"%a%", "bab", true},
      // Backtracking: the star's text position advances until the rest fits.
      {"%ab", "aab", true},
      {"%ab", "abab", true},
      {"%ab", "abac", false},
      {"a%b%c", "aXbYbZc", true},
      {"a%b%c", "aXbYbZ", false},
      {"%a_c", "abcabc", true},
      {"%aa%b", "aaaab", true},
      {"a*b*c*d", "a_b_c_c_d", true},
      {"%abc%def", "abcabdabcdedef", true},
      {"_%_", "a", false},
      {"_%_", "ab", true},
      // `_` is one character, not one byte; % and * runs span characters.
      {"_", "é", true},
      {"__", "é", false},
      {"caf_", "café", true},
      {"%é", "aéé", true},
      {"_😀_", "a😀b", true},
      // No escape character: a backslash is an ordinary character.
      {"a\\%", "a\\xyz", true},
      {"a\\%", "a%", false},
  };
  // Each pattern is placed into a quoted filter, and both it and its not form are checked.
  for (const Case& c : cases) {
    Doc d = make_doc("d");
    d.fields["s"] = c.text;
    std::string expr = "s like '";
    // Backslashes and single quotes are escaped so that the tokenizer gives back exactly the
    // pattern from the table.
    for (const char* p = c.pattern; *p; ++p) {
      if (*p == '\\' || *p == '\'') expr += '\\';
      expr += *p;
    }
    expr += "'";
    EXPECT_EQ(eval(expr, d), c.match) << c.pattern << " ~ " << c.text;
    // substr(1) drops the leading "s", turning "s like '…'" into "s not like '…'". The negated
    // form must always give the opposite result.
    EXPECT_EQ(eval("s not" + expr.substr(1), d), !c.match) << c.pattern << " ~ " << c.text;
  }
  // Non-strings never match, so their not form does.
  for (const char* v : {"1", "null", "true", R"(["a"])", R"({"a": 1})"}) {
    const Doc d = make_doc("d", (std::string(R"({"s": )") + v + "}").c_str());
    EXPECT_FALSE(eval("s like '%'", d)) << v;
    EXPECT_TRUE(eval("s not like '%'", d)) << v;
  }
}

// Checks contain_all. The field must be an array that holds each listed literal at least once.
TEST(FilterEval, ContainAll) {
  struct Case {
    std::string expr;
    const char* fields;
    bool match;
  };
  // A repeated literal needs only one matching element. An empty list is met by any array, even an
  // empty one. Numbers compare by value, so 1 finds 1.0, while a string or a nested array does
  // not.
  const Case cases[] = {
      {"t contain_all ['a', 'b']", R"({"t": ["b", "x", "a"]})", true},
      {"t contain_all ['a', 'b']", R"({"t": ["a"]})", false},
      {"t contain_all ['a', 'a']", R"({"t": ["a"]})", true},
      {"t contain_all [1, true, null]", R"({"t": [null, 1.0, true]})", true},
      {"t contain_all [1]", R"({"t": ["1"]})", false},
      {"t contain_all [1]", R"({"t": [[1]]})", false},
      {"t contain_all []", R"({"t": []})", true},
      {"t contain_all []", R"({"t": [1, 2]})", true},
      {"t contain_all ['a']", R"({"t": []})", false},
      // Not an array: the result is the negated flag.
      {"t contain_all []", R"({"t": "a"})", false},
      {"t not contain_all []", R"({"t": "a"})", true},
      {"t contain_all ['a']", R"({"t": "a"})", false},
      {"t not contain_all ['a']", R"({"t": "a"})", true},
      {"t contain_all []", R"({"t": null})", false},
      {"t contain_all []", R"({"t": {"a": 1}})", false},
      {"t not contain_all ['a', 'b']", R"({"t": ["a"]})", true},
      {"t not contain_all ['a']", R"({"t": ["a"]})", false},
      {"t not contain_all []", R"({"t": []})", false},
  };
  // Each case is a fresh parse against a document with id "d".
  for (const Case& c : cases) {
    EXPECT_EQ(eval(c.expr, make_doc("d", c.fields)), c.match) << c.expr << " on " << c.fields;
  }
}

// Checks has_prefix and has_suffix. They are byte-wise and case-sensitive, apply only to strings,
// and treat an empty argument as matching any string.
TEST(FilterEval, PrefixAndSuffix) {
  struct Case {
    std::string expr;
    const char* fields;
    bool match;
  };
  const Case cases[] = {
      {"s has_prefix 'ab'", R"({"s": "abc"})", true},
      {"s has_prefix 'ab'", R"({"s": "ab"})", true},
      {"s has_prefix 'ab'", R"({"s": "a"})", false},
      {"s has_prefix 'ab'", R"({"s": "xab"})", false},
      {"s has_prefix 'AB'", R"({"s": "abc"})", false},
      {"s has_prefix ''", R"({"s": ""})", true},
      {"s has_prefix 'ab'", R"({"s": ["abc"]})", false},
      {"s not has_prefix 'ab'", R"({"s": 5})", true},
      {"s not has_prefix 'ab'", R"({"s": "abc"})", false},
      {"s has_suffix 'bc'", R"({"s": "abc"})", true},
      {"s has_suffix 'bc'", R"({"s": "bcd"})", false},
      {"s has_suffix 'é'", R"({"s": "café"})", true},
      {"s has_suffix ''", R"({"s": "x"})", true},
      {"s has_suffix 'x'", R"({"s": null})", false},
      {"s not has_suffix 'x'", R"({"s": null})", true},
  };
  // Each case is a fresh parse against a document with id "d".
  for (const Case& c : cases) {
    EXPECT_EQ(eval(c.expr, make_doc("d", c.fields)), c.match) << c.expr << " on " << c.fields;
  }
}

// Checks that matches on a parsed expression performs no heap allocation, however many times it
// runs.
TEST(FilterEval, EvaluationAllocatesNothing) {
  // With counting compiled out the counter would stay zero, so the test would prove nothing and is
  // skipped.
  if (!TESK_COUNT_ALLOCS) GTEST_SKIP() << "allocation counting is off under sanitizers";
  const char* exprs[] = {
      "n >= 2 and s like '%b_d%' and t contain_all ['x', 2] or id has_suffix '7'",
      "s in ['a', 'b', 'abcd'] and not u is_null or s has_prefix 'ab'",
      "s like '%é%' or n != 1",
  };
  // The fields are chosen so that each expression matches, reaching like, contain_all, in and the
  // id lookup.
  Doc d = make_doc("doc7", R"({"n": 3, "s": "abcdé", "t": ["x", 2.0, null]})");
  for (const char* e : exprs) {
    // Parsing allocates, so it runs before the flag is set.
    const FilterExpr expr = parse_ok(e);
    // Reset first and then arm, so nothing earlier leaks into this expression's count.
    g_allocs = 0;
    g_count_allocs = true;
    bool any = false;
    // any must end up true, which shows the evaluations really ran and matched.
    for (int i = 0; i < 100; ++i) any |= expr.matches(d);
    // Disarmed before the assertions, so allocations made by the test framework are not counted.
    g_count_allocs = false;
    EXPECT_TRUE(any) << e;
    EXPECT_EQ(g_allocs, 0u) << e;
  }
}

// Checks matches_filter, which needs every equality-map entry to hold and then a compiled
// expression, if one is given, to hold as well.
TEST(FilterCompiled, EqualityMapAndExpression) {
  using Map = std::map<std::string, Json>;
  struct Case {
    std::optional<Map> equality;
    std::optional<std::string> expr;
    const char* fields;
    bool match;
  };
  // Parses JSON text for the nested array and object values in the map.
  const auto f = [](const char* json) { return json_parse(json).value(); };
  // Map entries use strict_json_equal, so an integer never equals a float, arrays must match in
  // order and length, and objects match whatever their key order. A null entry needs the field to
  // be present. A text that fails to compile, including the empty one, makes the filter select
  // nothing.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "{}", true},
      {Map{}, std::nullopt, "{}", true},
      {std::nullopt, "n == 1", R"({"n": 1.0})", true},
      // The map keeps number kinds apart: 1 is not 1.0.
      {Map{{"n", 1}}, std::nullopt, R"({"n": 1.0})", false},
      {Map{{"n", 1}}, std::nullopt, R"({"n": 1})", true},
      {Map{{"n", 1.0}}, std::nullopt, R"({"n": 1.0})", true},
      {Map{{"n", 1.0}}, std::nullopt, R"({"n": 1})", false},
      {Map{{"n", uint64_t{5}}}, std::nullopt, R"({"n": 5})", true},
      {Map{{"n", int64_t{-5}}}, std::nullopt, R"({"n": 18446744073709551611})", false},
      {Map{{"s", "a"}, {"b", true}}, std::nullopt, R"({"s": "a", "b": true, "z": 0})", true},
      {Map{{"s", "a"}, {"b", true}}, std::nullopt, R"({"s": "a"})", false},
      {Map{{"a", f("[1, [2.0]]")}}, std::nullopt, R"({"a": [1, [2.0]]})", true},
      {Map{{"a", f("[1, [2.0]]")}}, std::nullopt, R"({"a": [1, [2]]})", false},
      {Map{{"a", f("[1]")}}, std::nullopt, R"({"a": [1, 2]})", false},
      {Map{{"o", f(R"({"k": 1, "j": null})")}}, std::nullopt, R"({"o": {"j": null, "k": 1}})",
       true},
      {Map{{"o", f(R"({"k": 1})")}}, std::nullopt, R"({"o": {"k": 1, "j": null}})", false},
      {Map{{"x", nullptr}}, std::nullopt, R"({"x": null})", true},
      {Map{{"x", nullptr}}, std::nullopt, R"({"y": 1})", false},
      // "id" is an ordinary field name in the map.
      {Map{{"id", "d"}}, std::nullopt, R"({"x": 1})", false},
      {Map{{"id", "other"}}, std::nullopt, R"({"id": "other"})", true},
      // A document without fields never matches a non-empty map.
      {Map{{"x", nullptr}}, std::nullopt, "{}", false},
      // Then the expression; one that fails to parse selects nothing.
      {Map{{"n", 1}}, "n == 1", R"({"n": 1})", true},
      {Map{{"n", 1}}, "s == 'x'", R"({"n": 1})", false},
      {std::nullopt, "n == ", R"({"n": 1})", false},
      {std::nullopt, "", R"({"n": 1})", false},
  };
  for (const Case& c : cases) {
    // An absent text compiles to State::None and adds no condition.
    const CompiledFilter compiled = compile_filter(c.expr);
    EXPECT_EQ(matches_filter(make_doc("d", c.fields), c.equality, compiled), c.match)
        << c.expr.value_or("<none>") << " on " << c.fields;
  }
  // These three states cover no filter, a text that failed to parse and a parsed expression.
  EXPECT_EQ(compile_filter(std::nullopt).state(), CompiledFilter::State::None);
  EXPECT_EQ(compile_filter("a ==").state(), CompiledFilter::State::Invalid);
  EXPECT_EQ(compile_filter("a == 1").state(), CompiledFilter::State::Expr);
}

// Integers compare across signedness by value, so -1 is not UINT64_MAX. Integers and floats never
// match each other. 0.0 equals -0.0, and NaN does not equal itself.
TEST(FilterCompiled, StrictJsonEqualNumbers) {
  EXPECT_TRUE(strict_json_equal(Json(int64_t{7}), Json(uint64_t{7})));
  EXPECT_FALSE(strict_json_equal(Json(int64_t{-1}), Json(UINT64_MAX)));
  EXPECT_FALSE(strict_json_equal(Json(7), Json(7.0)));
  EXPECT_TRUE(strict_json_equal(Json(0.0), Json(-0.0)));
  EXPECT_FALSE(strict_json_equal(Json(std::nan("")), Json(std::nan(""))));
  EXPECT_FALSE(strict_json_equal(Json("1"), Json(1)));
  EXPECT_FALSE(strict_json_equal(Json(nullptr), Json(false)));
}

// Checks the collection query. An error comes back for a bad filter and a list of ids otherwise.
TEST(FilterCollection, IdsMatchingFilter) {
  engine::Collection c(CollectionSchema{});
  // A query on an empty collection succeeds with an empty list.
  auto empty = c.ids_matching_filter("x == 1");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());

  // Two documents share id "a". The results below list both of them, in the order they were
  // inserted.
  c.insert({make_doc("a", R"({"x": 1})"), make_doc("b", R"({"x": 2})"),
            make_doc("a", R"({"x": 3})"), make_doc("c")});
  struct Case {
    std::string expr;
    std::vector<std::string> ids;
  };
  // "x == 3 or id == 'b'" gives b before a, because the matching "a" was inserted third. "x not in
  // [2]" includes c, since a missing field makes the not form true.
  const Case cases[] = {
      {"x >= 1", {"a", "b", "a"}}, {"x == 3 or id == 'b'", {"b", "a"}},
      {"x is_null", {"c"}},        {"x not in [2]", {"a", "a", "c"}},
      {"id == 'zzz'", {}},
  };
  for (const Case& k : cases) {
    auto r = c.ids_matching_filter(k.expr);
    ASSERT_TRUE(r.ok()) << k.expr;
    EXPECT_EQ(r.value(), k.ids) << k.expr;
  }
  // Unlike matches_filter, where an invalid text just selects nothing, the collection reports the
  // parse error itself.
  auto bad = c.ids_matching_filter("x ==");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidArgument);
  EXPECT_EQ(bad.error().message, "invalid filter: expected literal, got None");
}

// Checks that compile_filter gives back the same parsed tree for equal texts and a different one
// for other text.
TEST(CompileFilter, ARepeatedTextIsParsedOnce) {
  using tesk::filter::compile_filter;
  using State = tesk::filter::CompiledFilter::State;
  auto a = compile_filter(std::string("x == 1 and y > 2"));
  auto b = compile_filter(std::string("x == 1 and y > 2"));
  ASSERT_EQ(a.state(), State::Expr);
  // expr() of two compilations of equal text compares equal.
  EXPECT_EQ(a.expr(), b.expr());  // one parsed tree, shared
  EXPECT_NE(compile_filter(std::string("x == 2")).expr(), a.expr());
  EXPECT_EQ(compile_filter(std::string("x ==")).state(), State::Invalid);
  EXPECT_EQ(compile_filter(std::nullopt).state(), State::None);
}
