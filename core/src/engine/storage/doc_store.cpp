#include "tesk/engine/storage/doc_store.h"

#include <algorithm>

namespace tesk::engine {

uint32_t DocStore::first_slot(std::string_view id) const {
  auto it = first_.find(id);
  return it == first_.end() ? kNone : it->second;
}

uint32_t DocStore::last_slot(std::string_view id) const {
  uint32_t s = first_slot(id);
  if (s == kNone) return kNone;
  while (next_[s] != kNone) s = next_[s];
  return s;
}

uint32_t DocStore::append(Doc doc) {
  auto slot = static_cast<uint32_t>(slots_.size());
  auto [it, inserted] = first_.try_emplace(doc.id, slot);
  if (!inserted) {
    uint32_t s = it->second;
    while (next_[s] != kNone) s = next_[s];
    next_[s] = slot;
  }
  slots_.push_back(std::move(doc));
  live_.push_back(1);
  next_.push_back(kNone);
  ++live_count_;
  return slot;
}

size_t DocStore::remove_ids(const std::vector<std::string>& ids,
                           const std::function<void(const Doc&)>& on_remove) {
  std::vector<uint32_t> doomed;
  for (const std::string& id : ids) {
    auto it = first_.find(id);
    if (it == first_.end()) continue;
    for (uint32_t s = it->second; s != kNone; s = next_[s]) doomed.push_back(s);
    first_.erase(it);  // also makes a repeated id in `ids` a no-op
  }
  std::sort(doomed.begin(), doomed.end());
  if (on_remove) {
    for (uint32_t s : doomed) on_remove(slots_[s]);
  }
  for (uint32_t s : doomed) {
    touch(s);
    slots_[s] = Doc{};
    live_[s] = 0;
    next_[s] = kNone;
  }
  live_count_ -= doomed.size();
  compact_if_sparse();
  return doomed.size();
}

std::vector<const Doc*> DocStore::live_docs() const {
  std::vector<const Doc*> out;
  out.reserve(live_count_);
  for_each([&](const Doc& d) { out.push_back(&d); });
  return out;
}

std::vector<Doc> DocStore::take_all() {
  std::vector<Doc> out;
  out.reserve(live_count_);
  for (uint32_t s = 0; s < slots_.size(); ++s) {
    if (live_[s]) out.push_back(std::move(slots_[s]));
  }
  assign({});
  return out;
}

void DocStore::assign(std::vector<Doc> docs) {
  slots_ = std::move(docs);
  live_.assign(slots_.size(), 1);
  live_count_ = slots_.size();
  rebuild_index();
}

void DocStore::compact_if_sparse() {
  size_t dead = slots_.size() - live_count_;
  if (dead < 1024 || dead < live_count_) return;
  std::vector<Doc> kept;
  kept.reserve(live_count_);
  for (uint32_t s = 0; s < slots_.size(); ++s) {
    if (live_[s]) kept.push_back(std::move(slots_[s]));
  }
  assign(std::move(kept));
}

void DocStore::touch(uint32_t slot) {
  if (touched_.size() >= std::max<size_t>(slots_.size(), 1024)) {
    // Past this, re-reading the log costs as much as a rebuild.
    touched_.clear();
    ++touch_epoch_;
  }
  touched_.push_back(slot);
}

void DocStore::rebuild_index() {
  // Slots are renumbered: the log of in-place changes no longer applies.
  touched_.clear();
  ++generation_;
  first_.clear();
  first_.reserve(slots_.size());
  next_.assign(slots_.size(), kNone);
  // Walk backwards so each chain is built front-to-back in one pass.
  for (uint32_t s = static_cast<uint32_t>(slots_.size()); s-- > 0;) {
    if (!live_[s]) continue;
    auto [it, inserted] = first_.try_emplace(slots_[s].id, s);
    if (!inserted) {
      next_[s] = it->second;
      it->second = s;
    }
  }
}

}  // namespace tesk::engine
