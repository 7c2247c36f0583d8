// Evaluation of a parsed filter against one document.
//
// A compiled filter runs once per candidate document, so evaluation borrows:
// field values are looked at in place through a small view (the id as a
// string view, strings as views of the stored JSON string) and `like` walks
// the UTF-8 text directly against the pattern decoded at parse time. Nothing
// is allocated per document.
#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "tesk/filter/filter.h"
#include "tesk/unicode.h"

namespace tesk::filter {

namespace {

// What a predicate sees of a field value.
struct View {
  // Absent means the document has no such field. It is kept apart from Null, a stored JSON null,
  // because predicates treat the two differently.
  enum class Kind : uint8_t { Absent, Null, Bool, Num, Str, Array, Object };
  Kind kind = Kind::Absent;
  bool boolean = false;
  double num = 0;
  std::string_view str;
  // Points at the stored value so that contain_all can walk array elements. A View borrows, so it
  // must not outlive the document.
  const Json* json = nullptr;
};

// Every numeric type becomes a double, so integer 1 and float 1.0 compare equal. Discarded counts
// as null, and binary counts as an object.
View view_of(const Json& v) {
  View out;
  out.json = &v;
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: out.kind = View::Kind::Null; break;
    case Json::value_t::boolean:
      out.kind = View::Kind::Bool;
      out.boolean = v.get<bool>();
      break;
    case Json::value_t::number_integer:
      out.kind = View::Kind::Num;
      out.num = static_cast<double>(v.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out.kind = View::Kind::Num;
      out.num = static_cast<double>(v.get<uint64_t>());
      break;
    case Json::value_t::number_float:
      out.kind = View::Kind::Num;
      out.num = v.get<double>();
      break;
    case Json::value_t::string:
      out.kind = View::Kind::Str;
      out.str = v.get_ref<const std::string&>();
      break;
    case Json::value_t::array: out.kind = View::Kind::Array; break;
    case Json::value_t::object: out.kind = View::Kind::Object; break;
    case Json::value_t::binary: out.kind = View::Kind::Object; break;
  }
  return out;
}

// "id" always resolves to `doc.id`, never to an entry of `fields` with that name.
View lookup(const Doc& doc, const std::string& name) {
  if (name == "id") {
    View out;
    out.kind = View::Kind::Str;
    out.str = doc.id;
    return out;
  }
  auto it = doc.fields.find(name);
  if (it == doc.fields.end()) return View{};
  return view_of(it->second);
}

// Equality of a present value with a literal, each kind with its own kind
// only; numbers compare as 64-bit floats (so 1 equals 1.0, NaN nothing).
bool literal_equals(const Literal& lit, const View& v) {
  switch (lit.kind) {
    case Literal::Kind::Num: return v.kind == View::Kind::Num && v.num == lit.num;
    case Literal::Kind::Str: return v.kind == View::Kind::Str && v.str == lit.str;
    case Literal::Kind::Bool: return v.kind == View::Kind::Bool && v.boolean == lit.boolean;
    case Literal::Kind::Null: return v.kind == View::Kind::Null;
  }
  return false;
}

// Ordering comparisons: number with number, string with string (byte-wise);
// any other pairing, and an unordered pair of floats, is false.
bool ordered(CmpOp op, const Literal& lit, const View& v) {
  int c = 0;
  if (lit.kind == Literal::Kind::Num && v.kind == View::Kind::Num) {
    switch (op) {
      case CmpOp::Gt: return v.num > lit.num;
      case CmpOp::Ge: return v.num >= lit.num;
      case CmpOp::Lt: return v.num < lit.num;
      case CmpOp::Le: return v.num <= lit.num;
      default: return false;
    }
  }
  if (lit.kind == Literal::Kind::Str && v.kind == View::Kind::Str) {
    c = v.str.compare(lit.str);  // char_traits<char> compares bytes as unsigned
    switch (op) {
      case CmpOp::Gt: return c > 0;
      case CmpOp::Ge: return c >= 0;
      case CmpOp::Lt: return c < 0;
      case CmpOp::Le: return c <= 0;
      default: return false;
    }
  }
  return false;
}

// An absent field fails every comparison, even `!=`. A present value of another kind passes `!=`:
// a string "1" matches `x != 1`.
bool compare(CmpOp op, const Literal& lit, const View& v) {
  if (v.kind == View::Kind::Absent) return false;
  switch (op) {
    case CmpOp::Eq: return literal_equals(lit, v);
    case CmpOp::Ne: return !literal_equals(lit, v);
    default: return ordered(op, lit, v);
  }
}

bool is_star(char32_t c) {
  return c == U'%' || c == U'*';
}

// Whole-text wildcard match over characters: '%' and '*' match any run
// (including none), '_' exactly one character. Greedy with a single
// backtrack point at the last run of stars, which is exact for this pattern
// language and linear in practice.
bool like_match(std::string_view text, const std::vector<char32_t>& pat) {
  // Example: pattern "a%c" on "abcbc". 'a' matches; the star is recorded at t=1. Mismatches then
  // move the star's start one character at a time. 'c' at t=2 matches, but the text goes on with
  // the pattern used up. The matching finally ends with the last 'c', and the result is true.
  const size_t pn = pat.size();
  size_t p = 0;
  size_t t = 0;
  bool star = false;
  size_t star_p = 0;
  size_t star_t = 0;
  while (t < text.size()) {
    if (p < pn && is_star(pat[p])) {
      while (p < pn && is_star(pat[p])) ++p;
      star = true;
      star_p = p;
      star_t = t;
      continue;
    }
    size_t len = 0;
    // Decodes one whole character per step, so '_' consumes a multi-byte character as a unit.
    const char32_t c = unicode::decode_utf8(text, t, len);
    if (p < pn && (pat[p] == U'_' || pat[p] == c)) {
      ++p;
      t += len;
      continue;
    }
    if (!star) return false;
    // After a mismatch, the last star absorbs one more character from where it last started, and
    // matching resumes just past the stars.
    size_t skip = 0;
    unicode::decode_utf8(text, star_t, skip);
    star_t += skip;
    t = star_t;
    p = star_p;
  }
  while (p < pn && is_star(pat[p])) ++p;
  return p == pn;
}

void describe_literal(const Literal& lit, std::string& out) {
  switch (lit.kind) {
    case Literal::Kind::Str: unicode::append_debug_quoted(out, lit.str); break;
    case Literal::Kind::Num: append_debug_f64(out, lit.num); break;
    case Literal::Kind::Bool: out += lit.boolean ? "true" : "false"; break;
    case Literal::Kind::Null: out += "null"; break;
  }
}

const char* op_symbol(CmpOp op) {
  switch (op) {
    case CmpOp::Eq: return "==";
    case CmpOp::Ne: return "!=";
    case CmpOp::Gt: return ">";
    case CmpOp::Ge: return ">=";
    case CmpOp::Lt: return "<";
    case CmpOp::Le: return "<=";
  }
  return "?";
}

}  // namespace

bool FilterExpr::matches(const Doc& doc) const {
  // A filter without nodes matches nothing.
  if (nodes_.empty()) return false;
  return eval(root_, doc);
}

// Recursion depth is bounded by the parser's nesting limit: a node's depth
// grows only through '(' and `not`, each And/Or chain being one node.
bool FilterExpr::eval(uint32_t index, const Doc& doc) const {
  // And stops at the first false child and Or at the first true one, so later children are not
  // evaluated.
  const Node& n = nodes_[index];
  switch (n.kind) {
    case NodeKind::And:
      for (uint32_t c : n.children) {
        if (!eval(c, doc)) return false;
      }
      return true;
    case NodeKind::Or:
      for (uint32_t c : n.children) {
        if (eval(c, doc)) return true;
      }
      return false;
    case NodeKind::Not: return !eval(n.children[0], doc);
    default: return eval_predicate(n, doc);
  }
}

// Kept out of line so that the frames of the structural recursion above stay
// small; predicates never recurse.
[[gnu::noinline]] bool FilterExpr::eval_predicate(const Node& n, const Doc& doc) {
  // Absent fields: Compare never matches, IsNull matches, and In, Like, ContainAll, HasPrefix and
  // HasSuffix return `negated`. So `tags not in [...]` matches a document without tags.
  const View v = lookup(doc, n.field);
  const bool absent = v.kind == View::Kind::Absent;
  bool match = false;
  switch (n.kind) {
    case NodeKind::Compare: return compare(n.op, n.literals[0], v);
    case NodeKind::In:
      if (absent) return n.negated;
      // Arrays and objects never equal a literal, so only `not in` matches them.
      if (v.kind != View::Kind::Array && v.kind != View::Kind::Object) {
        for (const Literal& lit : n.literals) {
          if (literal_equals(lit, v)) {
            match = true;
            break;
          }
        }
      }
      return match != n.negated;
    case NodeKind::Like:
      if (absent) return n.negated;
      // A non-string value never matches `like`, so `not like` matches it.
      match = v.kind == View::Kind::Str && like_match(v.str, n.pattern);
      return match != n.negated;
    case NodeKind::IsNull: return (absent || v.kind == View::Kind::Null) != n.negated;
    case NodeKind::ContainAll: {
      // With no literals, `match` stays true, and any array passes contain_all.
      if (absent || v.kind != View::Kind::Array) return n.negated;
      match = true;
      for (const Literal& lit : n.literals) {
        bool found = false;
        // Each element is compared through `view_of`, so numbers inside arrays compare as doubles
        // too.
        for (const Json& e : *v.json) {
          if (literal_equals(lit, view_of(e))) {
            found = true;
            break;
          }
        }
        if (!found) {
          match = false;
          break;
        }
      }
      return match != n.negated;
    }
    case NodeKind::HasPrefix:
      if (absent) return n.negated;
      // Compares bytes, not decoded characters.
      match = v.kind == View::Kind::Str && v.str.starts_with(n.literals[0].str);
      return match != n.negated;
    case NodeKind::HasSuffix:
      if (absent) return n.negated;
      match = v.kind == View::Kind::Str && v.str.ends_with(n.literals[0].str);
      return match != n.negated;
    default: return false;
  }
}

std::string FilterExpr::describe() const {
  std::string out;
  if (!nodes_.empty()) describe_node(root_, out);
  return out;
}

// Writes prefix form. Example: `a == true` and `b not in [null, true]` under And give "(and (a ==
// true) (b not in [null, true]))".
void FilterExpr::describe_node(uint32_t index, std::string& out) const {
  const Node& n = nodes_[index];
  out.push_back('(');
  switch (n.kind) {
    case NodeKind::And:
    case NodeKind::Or:
    case NodeKind::Not:
      out += n.kind == NodeKind::And ? "and" : n.kind == NodeKind::Or ? "or" : "not";
      for (uint32_t c : n.children) {
        out.push_back(' ');
        describe_node(c, out);
      }
      break;
    default: {
      out += n.field;
      if (n.negated) out += " not";
      const char* word = "";
      bool list = false;
      switch (n.kind) {
        case NodeKind::Compare: word = op_symbol(n.op); break;
        case NodeKind::In: word = "in", list = true; break;
        case NodeKind::Like: word = "like"; break;
        case NodeKind::IsNull: word = "is_null"; break;
        case NodeKind::ContainAll: word = "contain_all", list = true; break;
        case NodeKind::HasPrefix: word = "has_prefix"; break;
        case NodeKind::HasSuffix: word = "has_suffix"; break;
        default: break;
      }
      out.push_back(' ');
      out += word;
      if (list) out += " [";
      for (size_t i = 0; i < n.literals.size(); ++i) {
        if (list && i > 0) out += ", ";
        if (!list) out.push_back(' ');
        describe_literal(n.literals[i], out);
      }
      if (list) out.push_back(']');
    }
  }
  out.push_back(')');
}

// Returns a copy; "id" is built from `doc.id`, as in `lookup`.
std::optional<Json> field_value(const Doc& doc, const std::string& name) {
  if (name == "id") return Json(doc.id);
  auto it = doc.fields.find(name);
  if (it == doc.fields.end()) return std::nullopt;
  return it->second;
}

// Keeps a per-thread cache of the 8 most recently compiled texts, newest at the back. A hit
// rotates its entry to the back, and a miss evicts the front. Invalid texts are not cached, so
// they are parsed again each time. The shared pointer keeps a returned expression alive after its
// entry is evicted.
CompiledFilter compile_filter(const std::optional<std::string>& text) {
  if (!text) return CompiledFilter();
  constexpr size_t kRecent = 8;
  thread_local std::vector<std::pair<std::string, std::shared_ptr<const FilterExpr>>> recent;
  for (size_t i = 0; i < recent.size(); ++i) {
    if (recent[i].first == *text) {
      std::rotate(recent.begin() + i, recent.begin() + i + 1, recent.end());
      return CompiledFilter(recent.back().second);
    }
  }
  auto parsed = parse_filter(*text);
  if (!parsed.ok()) return CompiledFilter::invalid_filter();
  auto expr = std::make_shared<const FilterExpr>(std::move(parsed).value());
  if (recent.size() >= kRecent) recent.erase(recent.begin());
  recent.emplace_back(*text, expr);
  return CompiledFilter(std::move(expr));
}

// Unlike the filter's double-based views, an integer never equals a float here: 1 and 1.0 differ.
// Objects must list equal keys in the same iteration order.
bool strict_json_equal(const Json& a, const Json& b) {
  using T = Json::value_t;
  const T ta = a.type();
  const T tb = b.type();
  const bool ia = ta == T::number_integer || ta == T::number_unsigned;
  const bool ib = tb == T::number_integer || tb == T::number_unsigned;
  if (ia || ib) {
    if (!ia || !ib) return false;
    // Integers equal by value whichever signedness they are held in.
    if (ta == tb) {
      return ta == T::number_integer ? a.get<int64_t>() == b.get<int64_t>()
                                     : a.get<uint64_t>() == b.get<uint64_t>();
    }
    const int64_t s = ta == T::number_integer ? a.get<int64_t>() : b.get<int64_t>();
    const uint64_t u = ta == T::number_unsigned ? a.get<uint64_t>() : b.get<uint64_t>();
    // Example: int64 5 and uint64 5 are equal, while int64 -1 never equals any unsigned value,
    // including UINT64_MAX.
    return s >= 0 && static_cast<uint64_t>(s) == u;
  }
  if (ta != tb) return false;
  switch (ta) {
    case T::null:
    case T::discarded: return true;
    case T::boolean: return a.get<bool>() == b.get<bool>();
    case T::number_float: return a.get<double>() == b.get<double>();
    case T::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case T::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!strict_json_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case T::object: {
      if (a.size() != b.size()) return false;
      auto ia_it = a.begin();
      auto ib_it = b.begin();
      for (; ia_it != a.end(); ++ia_it, ++ib_it) {
        if (ia_it.key() != ib_it.key()) return false;
        if (!strict_json_equal(ia_it.value(), ib_it.value())) return false;
      }
      return true;
    }
    case T::binary: return a == b;
    default: return false;
  }
}

bool matches_filter(const Doc& doc, const std::optional<std::map<std::string, Json>>& equality,
                    const CompiledFilter& filter) {
  // Each named field must exist in `fields` and be strictly equal; "id" is looked up in `fields`
  // only. An absent or empty map imposes nothing.
  if (equality && !equality->empty()) {
    if (doc.fields.empty()) return false;
    for (const auto& [name, want] : *equality) {
      auto it = doc.fields.find(name);
      if (it == doc.fields.end() || !strict_json_equal(it->second, want)) return false;
    }
  }
  // No filter matches every document that passed the equality check, and an invalid filter matches
  // none.
  switch (filter.state()) {
    case CompiledFilter::State::None: return true;
    case CompiledFilter::State::Invalid: return false;
    case CompiledFilter::State::Expr: return filter.expr()->matches(doc);
  }
  return false;
}

}  // namespace tesk::filter
