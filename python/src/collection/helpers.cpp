/*
 * Small conversions for the collection handle. They trim a document to the requested fields and
 * read the process's resident memory from the Linux status file. They also turn an expression text
 * into a JSON literal and map a durability mode name to its engine value. The functions share no
 * state, so they can be called in any order.
 */
#include "collection/helpers.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "args.h"

namespace tesk::py_api {

void project_doc(Doc& doc, const std::optional<std::vector<std::string>>& output_fields,
                 bool include_vector) {
  if (output_fields) {
    std::map<std::string, Json> kept;
    for (const std::string& name : *output_fields) {
      auto it = doc.fields.find(name);
      // Names that are asked for but not present are skipped without error.
      if (it != doc.fields.end()) kept.insert_or_assign(name, std::move(it->second));
    }
    doc.fields = std::move(kept);
  }
  if (!include_vector) doc.vectors.clear();
}

uint64_t current_rss_mb() {
  std::ifstream f("/proc/self/status");
  if (!f) return 0;
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) != 0) continue;
    std::istringstream parts(line);
    std::string label, number;
    parts >> label >> number;
    std::string_view digits = number;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    uint64_t kib = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), kib);
    // A status line looks like "VmRSS:   123456 kB". The count is in KiB, so 123456 becomes 120
    // MiB by truncating division. A count that is missing or cannot be parsed gives 0 rather than
    // a partial number.
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
    return kib / 1024;
  }
  return 0;
}

std::optional<Json> parse_expression_literal(std::string_view text) {
  const char* ws = " \t\n\r\f\v";
  size_t b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return std::nullopt;
  size_t e = text.find_last_not_of(ws);
  std::string_view trimmed = text.substr(b, e - b + 1);
  try {
    // expect_end rejects trailing text, so " 42 " becomes the number 42, while "1 2" or "red" fall
    // back to the strings "1 2" and "red".
    JsonReader r(trimmed, 128);
    Json v = r.parse_value();
    r.expect_end();
    return v;
  } catch (JsonError&) {
    return Json(std::string(trimmed));
  }
}

engine::DurabilityMode validate_durability_mode(const std::string& mode) {
  if (mode == "always") return engine::DurabilityMode::Always;
  if (mode == "interval") return engine::DurabilityMode::Interval;
  if (mode == "manual") return engine::DurabilityMode::Manual;
  raise_py(PyExc_ValueError, "durability_mode must be one of: always, interval, manual");
}

}  // namespace tesk::py_api
