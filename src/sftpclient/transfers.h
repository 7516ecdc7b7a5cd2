#pragma once
// Transfers between the local disk and a profile's server: every upload or
// download has an id and reports "transfer:progress" events (running, done,
// failed) as its data moves.
//
// A file never appears at its target half written: its bytes go to a
// temporary sibling (".<name>.<digits>.upload" on the server,
// ".<name>.<digits>.download" locally), which is renamed over the target
// only once complete and closed (on a server without a replacing rename
// the old remote file steps aside for that moment, and comes back if the
// rename fails). A failure or a cancel removes the temporary file and
// leaves the old target as it was. A cancel counts until the file (or a
// tree built beside its target) is put in place; from then on the renames,
// their rollback and the removal of an old copy run to their end. The copy keeps the source's permission
// bits (narrowed by the receiving side's umask for a new file; set as they
// are over a replaced remote file) and modification time.
//
// Keeping modes and times is a courtesy: where the server refuses SETSTAT
// and FSETSTAT, or the local file system refuses chmod or times, the file
// still arrives and the call's notes name what was not kept. A remote file
// that replaces another starts with the old one's permission bits and
// takes the source's only where they can be set.
//
// Progress is counted in steps of at most kTransferBuffer bytes: bytes
// count once they have been written out (download) or read into the
// client's pipelined write (upload); a report goes out at most every
// kProgressInterval while data flows, plus one at the start and one at the
// end of every file. A tree moves up to kFilesInFlight files at once
// (file_pool.h); their reports interleave, one transfer id, in order.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/emitter.h"
#include "models/models.h"

namespace vt::sftpclient {

inline constexpr size_t kTransferBuffer = 262144;
inline constexpr std::chrono::milliseconds kProgressInterval{200};
inline constexpr const char* kTransferEvent = "transfer:progress";
// The error text of a transfer ended by CancelTransfer.
inline constexpr const char* kCanceledText = "canceled";

// The notes a transfer call answers with, one text each, the path last:
//   "skipped (not a file or folder): <path>"  the entry did not move
//   "source kept, since entries of it were skipped: <path>"  (moves)
//   "permissions not kept: <path>"  the entry arrived with other modes
//   "times not kept: <path>"        the entry arrived with other times
//   "old copy left at <path>"       a replaced file's old copy stayed
// Files of a tree move on several threads, hence the lock.
class TransferNotes {
 public:
  void add(std::string note) {
    std::lock_guard lk(mu_);
    items_.push_back(std::move(note));
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu_);
    return std::move(items_);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> items_;
};

// The local calls of a download whose refusals it has to live with. Tests
// swap them to act like a file system without renameat2's flags (NFS, many
// FUSE ones answer EINVAL) or one that refuses modes and times.
struct LocalCalls {
  int (*renameat2)(int, const char*, int, const char*, unsigned) = ::renameat2;
  int (*fchmod)(int, mode_t) = ::fchmod;
  int (*futimens)(int, const struct timespec*) = ::futimens;
  int (*chmod)(const char*, mode_t) = ::chmod;
};
LocalCalls& localCalls();

// One transfer call's bookkeeping; used by that call's thread, and by the
// threads of its files while a tree moves several at once (then under
// `lock`).
struct TransferTracker {
  std::string id;
  std::string profileID;
  std::string operation;  // "upload", "download" or "copy"
  std::string source;
  std::string target;
  int64_t total = 0;
  bool totalKnown = false;
  bool aggregate = false;
  int64_t done = 0;
  // Set while several files move at once: counting and reporting take it,
  // so the reports go out one at a time and "done" never goes back.
  std::mutex* lock = nullptr;
  // While a tree is built at the hidden path `building` to be put at
  // `buildingFor`, reports name the paths it will have.
  std::string building;
  std::string buildingFor;
};

// A tracker with a new id; a negative total becomes 0 and unknown.
TransferTracker newTransferTracker(std::string profileID, std::string operation, std::string source,
                                   std::string target, int64_t total, bool totalKnown, bool aggregate);

// The event of `t` at `path` with `status` ("running", "done", "failed").
models::TransferProgressEvent progressEvent(const TransferTracker& t, const std::string& path,
                                            const std::string& status, const std::string& error = "");
// Publishes progressEvent through `emit` (nothing when it is empty).
void emitProgress(const Emitter& emit, const TransferTracker& t, const std::string& path, const std::string& status,
                  const std::string& error = "");

}  // namespace vt::sftpclient
