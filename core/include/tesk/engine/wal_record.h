// One logged change: what the write-ahead log stores and replay applies.
#pragma once

#include <string>
#include <vector>

#include "tesk/model.h"

namespace tesk::engine {

struct WalRecord {
  enum class Op { Insert, Upsert, Update, Delete };
  Op op = Op::Insert;
  std::vector<Doc> docs;          // insert, upsert, update
  std::vector<std::string> ids;   // delete
};

}  // namespace tesk::engine
