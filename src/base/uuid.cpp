/*
 * Makes random UUIDs with libuuid; the buffer holds 36 characters plus the terminator.
 */
#include "base/uuid.h"

#include <uuid/uuid.h>

namespace vt {
std::string newUUID() {
  uuid_t u;
  uuid_generate_random(u);
  char out[37];
  uuid_unparse_lower(u, out);
  return out;
}
}  // namespace vt
