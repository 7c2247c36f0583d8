/*
 * Keeps one shared Database per path for the process so that handles to the same path share state.
 * Replacing or removing an entry marks the old Database stale, and handles still holding it then
 * refuse writes.
 */
#include "tesk/engine/db/registry.h"

#include <mutex>
#include <unordered_map>

namespace tesk::engine {

namespace {
std::mutex g_registry_mu;
std::unordered_map<std::string, std::shared_ptr<Database>> g_registry;
}  // namespace

std::shared_ptr<Database> registry_lookup(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_registry_mu);
  auto it = g_registry.find(path);
  return it == g_registry.end() ? nullptr : it->second;
}

void registry_insert(const std::string& path, std::shared_ptr<Database> db) {
  std::lock_guard<std::mutex> lk(g_registry_mu);
  auto& slot = g_registry[path];
  // Reinserting the same Database leaves it live; only a different one displaces it.
  if (slot && slot != db) slot->mark_stale();
  slot = std::move(db);
}

void registry_remove(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_registry_mu);
  auto it = g_registry.find(path);
  if (it == g_registry.end()) return;
  // Marked stale before erasure, because handles may still hold the pointer after the map drops
  // it.
  it->second->mark_stale();
  g_registry.erase(it);
}

}  // namespace tesk::engine
