// Message texts of the database layer that callers match on, in one place.
//
// Error kinds follow what a caller should do about them: a refusal that the
// caller can fix by changing its request (a lock conflict, a write through a
// read-only handle) is InvalidArgument; a state that can no longer be used
// for writing (stale, directory removed) and every file-system failure is
// Internal.
#pragma once

#include <string>
#include <string_view>

namespace tesk::engine {

// The string in the quoted debug form used by every message that names a
// path: "a\"b" with backslash escapes.
std::string debug_quote(std::string_view s);

inline constexpr const char* kReadOnlyMessage = "collection is read-only";

// A write through a state whose registry entry was replaced or removed.
std::string stale_state_message(const std::string& path);
// A write after the collection directory was removed (or replaced).
std::string directory_removed_message(const std::string& path);
// A destroy refused because another process holds the collection's lock.
std::string destroy_in_use_message(const std::string& path);

}  // namespace tesk::engine
