// Small utilities of the collection handle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tesk/engine/db/database.h"
#include "tesk/json.h"
#include "tesk/model.h"

namespace tesk::py_api {

// Keeps only the named scalar fields (when given) and drops the vectors
// unless include_vector; id and score stay.
void project_doc(Doc& doc, const std::optional<std::vector<std::string>>& output_fields,
                 bool include_vector);

// Resident set size in MiB from /proc/self/status; 0 when unknown.
uint64_t current_rss_mb();

// A trimmed expression text as a JSON value when it parses as one, else as
// a JSON string; nullopt for blank text.
std::optional<Json> parse_expression_literal(std::string_view text);

// "always" / "interval" / "manual"; raises ValueError otherwise.
engine::DurabilityMode validate_durability_mode(const std::string& mode);

}  // namespace tesk::py_api
