// The process-wide registry of open collection paths: one Database per path
// string. An entry keeps its state in memory, with or without handles, until
// it is replaced (create_and_open, reopen after a change) or removed
// (destroy); the state it held is then marked stale.
#pragma once

#include <memory>
#include <string>

#include "tesk/engine/db/database.h"

namespace tesk::engine {

std::shared_ptr<Database> registry_lookup(const std::string& path);
// Inserts, replacing (and marking stale) any earlier entry.
void registry_insert(const std::string& path, std::shared_ptr<Database> db);
// Removes (and marks stale) the entry, if any.
void registry_remove(const std::string& path);

}  // namespace tesk::engine
