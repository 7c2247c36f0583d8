/*
 * Gives error kinds and errors readable text. `display` joins them as "kind: message"; for
 * example, NotFound with message "x" becomes "not found: x".
 */
#include "tesk/error.h"

namespace tesk {

const char* error_kind_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "not found";
    case ErrorKind::AlreadyExists: return "already exists";
    case ErrorKind::InvalidArgument: return "invalid argument";
    case ErrorKind::PermissionDenied: return "permission denied";
    case ErrorKind::FailedPrecondition: return "failed precondition";
    case ErrorKind::ResourceExhausted: return "resource exhausted";
    case ErrorKind::Unavailable: return "unavailable";
    case ErrorKind::Internal: return "internal error";
    case ErrorKind::NotSupported: return "not supported";
    case ErrorKind::Unknown: return "unknown";
  }
  // Also used for a value outside the listed enumerators.
  return "unknown";
}

std::string Error::display() const {
  std::string out = error_kind_text(kind);
  out += ": ";
  out += message;
  return out;
}

}  // namespace tesk
