// The process-wide collection registry: one shared state per path string.
#include <mutex>
#include <unordered_map>

#include "collection/state.h"

namespace tesk::py_api {

namespace {
// Every function below holds this lock for its whole body.
std::mutex g_collections_mu;
std::unordered_map<std::string, std::shared_ptr<SharedState>> g_collections;
}  // namespace

// Looks up the exact path string, so two spellings of one location get separate entries.
std::shared_ptr<SharedState> registry_lookup(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_collections_mu);
  auto it = g_collections.find(path);
  return it == g_collections.end() ? nullptr : it->second;
}

void registry_insert(const std::string& path, std::shared_ptr<SharedState> state) {
  std::lock_guard<std::mutex> lk(g_collections_mu);
  auto& slot = g_collections[path];
  // A different state that replaces the registered one marks the old one stale. Inserting the same
  // state again leaves it unmarked.
  if (slot && slot != state) slot->stale = true;
  slot = std::move(state);
}

void registry_remove(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_collections_mu);
  auto it = g_collections.find(path);
  if (it == g_collections.end()) return;
  // The state is marked stale before it is erased. A path that is not registered is ignored.
  it->second->stale = true;
  g_collections.erase(it);
}

}  // namespace tesk::py_api
