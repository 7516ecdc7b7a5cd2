#include "base/core_dumps.h"

#include <sys/prctl.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vt {

namespace {
std::atomic<bool> saved{false};
rlimit savedLimit{};
}  // namespace

Status disableCoreDumps() {
  const char* allow = std::getenv(kAllowCoreDumpsEnv);
  if (allow && std::strcmp(allow, "1") == 0) return ok();
  rlimit lim{};
  if (::getrlimit(RLIMIT_CORE, &lim) != 0) return fail(sysError("getrlimit", errno));
  if (!saved.load()) {
    savedLimit = lim;
    saved.store(true);
  }
  // Both steps are tried: either one alone already keeps most core files
  // from being written (a core_pattern pipe ignores a zero limit; a
  // dumpable flag reset by the system's suid_dumpable=2 ignores the other).
  Status result = ok();
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) result = fail(sysError("prctl PR_SET_DUMPABLE", errno));
  lim.rlim_cur = 0;
  if (::setrlimit(RLIMIT_CORE, &lim) != 0 && result) result = fail(sysError("setrlimit RLIMIT_CORE", errno));
  return result;
}

rlimit inheritedCoreLimit() {
  if (saved.load()) return savedLimit;
  rlimit lim{};
  if (::getrlimit(RLIMIT_CORE, &lim) != 0) lim.rlim_cur = lim.rlim_max = RLIM_INFINITY;
  return lim;
}

}  // namespace vt
