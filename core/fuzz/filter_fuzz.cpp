// libFuzzer target for the filter language: parse arbitrary text, and
// evaluate what parses against a few documents.
//
// Input: the filter text, optionally followed by a NUL byte and a JSON object
// whose members become the fields of one more document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tesk/filter/filter.h"

namespace {

using tesk::Doc;
using tesk::Json;

std::vector<Doc> fixed_docs() {
  std::vector<Doc> docs(4);
  docs[0].id = "a";
  docs[1].id = "doc1";
  docs[1].fields = {{"x", 1},
                    {"s", "abc"},
                    {"t", Json::array({"a", 2, nullptr})},
                    {"n", nullptr},
                    {"b", true},
                    {"f", 2.5},
                    {"u", UINT64_MAX},
                    {"o", Json::object({{"k", 1}})},
                    {"id", "shadow"}};
  docs[2].id = "é";
  docs[2].fields = {{"x", "1"}, {"s", "ééé%_"}, {"t", Json::array()}, {"a.b", -3}};
  docs[3].id = "";
  docs[3].fields = {{"x", Json::array({1})}, {"s", std::string("\xff\xfe", 2)}};
  return docs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<Doc> docs = fixed_docs();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);

  auto parsed = tesk::filter::parse_filter(text);
  if (!parsed.ok()) {
    // Every failure is an invalid-argument error with the filter prefix.
    if (parsed.error().kind != tesk::ErrorKind::InvalidArgument ||
        parsed.error().message.rfind("invalid filter: ", 0) != 0) {
      std::abort();
    }
    return 0;
  }
  const tesk::filter::FilterExpr& expr = parsed.value();
  (void)expr.describe();

  std::vector<const Doc*> targets;
  for (const Doc& d : docs) targets.push_back(&d);
  Doc extra;
  if (nul != std::string_view::npos) {
    auto fields = tesk::json_parse(input.substr(nul + 1));
    if (fields.ok() && fields.value().is_object()) {
      extra.id = "extra";
      for (auto& [k, v] : fields.value().items()) extra.fields[k] = v;
      targets.push_back(&extra);
    }
  }

  // Negating the whole expression must flip every result, and the query
  // path's compiled form must agree with the tree.
  std::string negated_text = "not (";
  negated_text.append(text);
  negated_text += ")";
  auto negated = tesk::filter::parse_filter(negated_text);
  const auto compiled = tesk::filter::compile_filter(std::string(text));
  for (const Doc* d : targets) {
    const bool m = expr.matches(*d);
    if (tesk::filter::matches_filter(*d, std::nullopt, compiled) != m) std::abort();
    if (negated.ok() && negated.value().matches(*d) == m) std::abort();
  }
  return 0;
}
