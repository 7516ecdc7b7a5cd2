#pragma once
// Keeps the passwords, keys and tokens this process holds in memory out of
// core files: the process is made non-dumpable (no core file, and no ptrace
// attach or /proc/<pid>/mem read by other processes of the same user) and
// its core file size limit is set to zero, as ssh-agent does.
//
// Programs the user runs in local tabs are not ours to restrict: the local
// shell gets the core limit back that the process started with.
#include <sys/resource.h>

#include "base/error.h"

namespace vt {

// Environment variable that leaves core dumps as the system has them, for
// debugging a crash ("VANTREL_ALLOW_CORE_DUMPS=1").
inline constexpr const char* kAllowCoreDumpsEnv = "VANTREL_ALLOW_CORE_DUMPS";

// Makes the process non-dumpable and lowers its soft core limit to zero,
// unless the variable above is set to "1". Call it first thing at start,
// before any secret is read. The hard limit stays, so that children can
// raise theirs again.
Status disableCoreDumps();

// The core limit the process had before disableCoreDumps (the current one
// when it was not called); what a child that runs the user's programs
// should set before exec.
rlimit inheritedCoreLimit();

}  // namespace vt
