#include "sftpclient/file_pool.h"

#include <algorithm>

namespace vt::sftpclient {

FilePool::FilePool(const Context& ctx, int width) : ctx_(ctx), width_(std::max(1, width)) {}

FilePool::~FilePool() { (void)finish(); }

bool FilePool::submit(Job job) {
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return first || static_cast<int>(queue.size()) < width_; });
  if (first || finished) return false;
  queue.push_back(Queued{next++, std::move(job)});
  // A new thread only when none is free to take the file.
  if (idle == 0 && static_cast<int>(threads.size()) < width_) threads.emplace_back([this] { work(); });
  cv.notify_all();
  return true;
}

void FilePool::work() {
  std::unique_lock lk(mu);
  for (;;) {
    idle++;
    cv.wait(lk, [&] { return stopping || !queue.empty(); });
    idle--;
    if (queue.empty()) return;  // stopping, and nothing left
    Queued q = std::move(queue.front());
    queue.pop_front();
    const Context fileCtx = ctx_.child();
    running.emplace(q.index, fileCtx);
    peak = std::max(peak, static_cast<int>(running.size()));
    cv.notify_all();  // room in the queue
    lk.unlock();
    Status st = q.job(fileCtx);
    q.job = nullptr;  // what it holds goes on this thread, unlocked
    lk.lock();
    running.erase(q.index);
    // Ended either way: its hook leaves the transfer's context.
    fileCtx.cancel();
    if (!st) failedLocked(q.index, st.error());
    cv.notify_all();
  }
}

void FilePool::failedLocked(uint64_t index, Error e) {
  if (first && first->first < index) return;
  first.emplace(index, std::move(e));
  std::erase_if(queue, [&](const Queued& q) { return q.index > index; });
  for (auto& [i, c] : running)
    if (i > index) c.cancel();
}

Status FilePool::finish(Status walked) {
  std::vector<std::thread> joining;
  {
    std::lock_guard lk(mu);
    if (!finished) {
      // A walk that stopped because submit() refused has nothing to add.
      if (!walked && !first) failedLocked(next, walked.error());
      finished = true;
      stopping = true;
      joining.swap(threads);
    }
  }
  cv.notify_all();
  for (auto& t : joining) t.join();
  std::lock_guard lk(mu);
  if (first) return fail(first->second);
  return ok();
}

int FilePool::peakRunning() const {
  std::lock_guard lk(mu);
  return peak;
}

}  // namespace vt::sftpclient
