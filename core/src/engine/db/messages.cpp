/*
 * Builds the quoted-path error texts that the database, handle and lock code return.
 */
#include "tesk/engine/db/messages.h"

#include "tesk/unicode.h"

namespace tesk::engine {

// The quoting is done by the unicode helper, so odd bytes in paths appear escaped in messages.
std::string debug_quote(std::string_view s) {
  std::string out;
  unicode::append_debug_quoted(out, s);
  return out;
}

std::string stale_state_message(const std::string& path) {
  return "collection state is stale: " + debug_quote(path) + " was reopened or destroyed";
}

std::string directory_removed_message(const std::string& path) {
  return "collection directory was removed: " + debug_quote(path);
}

std::string destroy_in_use_message(const std::string& path) {
  return "failed to destroy collection: in use by another process: " + debug_quote(path);
}

}  // namespace tesk::engine
