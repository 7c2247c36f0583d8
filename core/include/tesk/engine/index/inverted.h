// Inverted scalar index: for each distinct value of a column, the ids of the
// documents holding it, so equality conditions need no scan.
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "tesk/json.h"
#include "tesk/model.h"

namespace tesk::engine {

// Key under which a value is filed: a type tag (U+0000 null, U+0001 bool,
// U+0002 number, U+0003 string) and the value's text; arrays and objects are
// their compact JSON text without a tag.
std::string value_key(const Json& v);

// Total order: null < booleans < numbers < strings (arrays and objects rank
// equal to strings and to each other); numbers by their double value.
struct OrdValueLess {
  bool operator()(const Json& a, const Json& b) const;
};

class InvertedIndex {
 public:
  static InvertedIndex build(const std::vector<const Doc*>& docs, const std::string& column,
                             bool range_enabled);

  void insert_doc(const Json& value, const std::string& id);
  void remove_doc(const Json& value, const std::string& id);
  // Ids filed under the value (empty when never filed).
  const std::vector<std::string>& lookup_eq(const Json& value) const;
  void reconstruct_range_map();

  std::unordered_map<std::string, std::vector<std::string>> eq_map;
  bool range_enabled = false;
  // Present exactly when range_enabled.
  std::map<Json, std::vector<std::string>, OrdValueLess> ordered;
};

}  // namespace tesk::engine
