/*
 * Judges a server's host key against known_hosts files and edits the program's own file. Both
 * checks reread their files on each call, so a line added by appendKnownHost or dropped by
 * forgetKnownHost counts from the next connection on. The first check acts on a single file's
 * verdict; the second gathers one verdict per readable file, then decides by rank: revoked, known,
 * mismatch, new. In both, an unknown key is accepted only if appending it succeeds.
 */
#include "ssh/host_trust.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/paths.h"

namespace vt::ssh {

namespace {

// "/a/known_hosts" gives "/a", "/known_hosts" gives "/", and a bare "known_hosts" gives ".", so
// mkdirAll never receives an empty string.
std::string parentDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Status appendKnownHost(const std::string& path, const std::string& hostname, const knownhosts::PublicKey& key) {
  std::string line = knownhosts::formatLine(hostname, key) + "\n";
  // The mode applies only when the file is created; an existing file keeps its permissions. The
  // directory must already exist, which both checks see to first.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sysError("open " + path, errno));
  // One write in append mode: concurrent first connections to the same host
  // may both add a line, but lines never interleave.
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  // Saved before close(), which may overwrite errno.
  int werr = errno;
  if (n < 0) {
    ::close(fd);
    return fail(sysError("write " + path, werr));
  }
  // A short count sets no errno, so the text is spelled out instead of going through sysError.
  if (static_cast<size_t>(n) != line.size()) {
    ::close(fd);
    return fail("write " + path + ": short write");
  }
  if (::close(fd) != 0) return fail(sysError("close " + path, errno));
  return ok();
}

HostKeyCallback trustOnFirstUseCallback(const std::string& path) {
  return [path](const std::string& hostname, const std::string& /*remote*/,
                const knownhosts::PublicKey& key) -> Status {
    if (auto st = mkdirAll(parentDir(path), 0700); !st) return st;
    auto text = readFile(path);
    // Only a missing file counts as an empty one. Any other read error refuses, because a
    // different recorded key might otherwise go unnoticed.
    if (!text) {
      if (text.error().is(ErrorKind::NotFound)) return appendKnownHost(path, hostname, key);
      return fail(text.error());
    }
    auto db = knownhosts::KnownHosts::parse(*text, path);
    if (!db) return fail(db.error());
    switch (db->check(hostname, key)) {
      case knownhosts::Verdict::Known:
        return ok();
      case knownhosts::Verdict::Revoked:
        return fail("knownhosts: key is revoked");
      case knownhosts::Verdict::Mismatch:
        return fail("knownhosts: key mismatch");
      case knownhosts::Verdict::Unknown:
        return appendKnownHost(path, hostname, key);
    }
    // Reached only by a value outside the four verdicts; it refuses rather than accepts.
    return fail("knownhosts: cannot judge key");
  };
}

}  // namespace vt::ssh

namespace vt::ssh {

namespace {

struct FileVerdict {
  knownhosts::Verdict verdict = knownhosts::Verdict::Unknown;
  std::string file;
  int line = 0;
  std::string knownFingerprint;
};

// Short names for error texts only: "ecdsa-sha2-nistp256" becomes "ECDSA", and an unlisted type is
// shown as it came.
std::string keyName(const std::string& type) {
  if (type == "ssh-ed25519") return "ED25519";
  if (type == "ssh-rsa") return "RSA";
  if (type.starts_with("ecdsa-")) return "ECDSA";
  return type;
}

}  // namespace

HostKeyCheck hostTrustCheck(HostTrust trust) {
  return [trust](const Context& ctx, const std::string& hostname, const std::string& /*remote*/,
                 const knownhosts::PublicKey& key) -> Status {
    if (auto st = mkdirAll(parentDir(trust.ownFile), 0700); !st) return st;
    std::vector<FileVerdict> verdicts;
    // Our own file first: its errors refuse the connection, as they always
    // did; the user's files are read as a courtesy.
    for (size_t i = 0; i <= trust.userFiles.size(); i++) {
      // Index 0 is ownFile and index i is userFiles[i - 1], so two user files make three rounds. A
      // skipped file leaves no verdict, which has the same effect as Unknown.
      const std::string& path = i == 0 ? trust.ownFile : trust.userFiles[i - 1];
      if (path.empty()) continue;
      auto text = readFile(path);
      if (!text) {
        if (i == 0 && !text.error().is(ErrorKind::NotFound)) return fail(text.error());
        continue;
      }
      auto db = knownhosts::KnownHosts::parse(*text, path);
      if (!db) {
        if (i == 0) return fail(db.error());
        continue;
      }
      auto j = db->judge(hostname, key);
      FileVerdict v{j.verdict, path, j.entry ? j.entry->line : 0,
                    j.entry ? knownhosts::fingerprintSHA256(j.entry->key) : ""};
      verdicts.push_back(std::move(v));
    }
    // The split serves only the question's display fields; judging and recording use the unsplit
    // hostname.
    auto hp = knownhosts::splitHostPort(hostname);
    HostKeyQuestion q;
    q.host = hp ? hp->host : hostname;
    q.port = 22;
    if (hp) {
      // stoi throws on text that is no number or is out of range; the question then keeps port 22.
      try {
        q.port = std::stoi(hp->port);
      } catch (...) {
      }
    }
    q.keyType = key.type;
    q.fingerprint = knownhosts::fingerprintSHA256(key);
    // Returns the first match in reading order, so ownFile is named before a user file with the
    // same verdict. The pointer stays valid because verdicts no longer grows.
    auto find = [&](knownhosts::Verdict want) -> const FileVerdict* {
      for (const auto& v : verdicts)
        if (v.verdict == want) return &v;
      return nullptr;
    };
    // Comes first so that a revocation in any file beats a match in another.
    if (const auto* v = find(knownhosts::Verdict::Revoked)) {
      q.status = "revoked";
      q.knownHostsFile = v->file;
      q.knownHostsLine = v->line;
      if (trust.prompter) trust.prompter->tellHostKey(q);
      return fail("knownhosts: key is revoked: the " + keyName(key.type) + " key " + q.fingerprint +
                      " of the server is listed as revoked in " + v->file + " line " + std::to_string(v->line),
                  ErrorKind::HostKey);
    }
    // A match in one file outweighs a different key in another, and nothing is written.
    if (find(knownhosts::Verdict::Known)) return ok();
    if (const auto* v = find(knownhosts::Verdict::Mismatch)) {
      q.status = "changed";
      q.knownFingerprint = v->knownFingerprint;
      q.knownHostsFile = v->file;
      q.knownHostsLine = v->line;
      if (trust.prompter) trust.prompter->tellHostKey(q);
      return fail("knownhosts: key mismatch: the server now shows the " + keyName(key.type) + " key " +
                      q.fingerprint + ", but " + v->file + " line " + std::to_string(v->line) + " holds " +
                      v->knownFingerprint,
                  ErrorKind::HostKey);
    }
    if (trust.prompter) {
      q.status = "new";
      auto yes = trust.prompter->askHostKey(ctx, q);
      // A prompt that fails keeps its own error kind, while an answered "no" becomes Canceled.
      if (!yes) return fail("knownhosts: host key not trusted: " + yes.error().message, yes.error().kind);
      if (!*yes) return fail("knownhosts: host key not trusted", ErrorKind::Canceled);
    }
    return appendKnownHost(trust.ownFile, hostname, key);
  };
}

Result<int> forgetKnownHost(const std::string& path, const std::string& host, int64_t port) {
  auto text = readFile(path);
  if (!text) {
    if (text.error().is(ErrorKind::NotFound)) return 0;
    return fail(text.error());
  }
  // A bare IPv6 address needs brackets to keep its colons apart from the port: "::1" with 2222
  // becomes "[::1]:2222" before normalizing.
  const std::string field = knownhosts::normalize(host.find(':') != std::string::npos && !host.starts_with("[")
                                                      ? "[" + host + "]:" + std::to_string(port)
                                                      : host + ":" + std::to_string(port));
  std::string out;
  int removed = 0;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t eol = text->find('\n', pos);
    // The newline stays with its line, so kept lines are copied byte for byte, including a last
    // one without a newline.
    std::string line = text->substr(pos, eol == std::string::npos ? std::string::npos : eol - pos + 1);
    pos = eol == std::string::npos ? text->size() : eol + 1;
    // Only lines that name exactly this host field, never a marker or a
    // pattern list that also covers other hosts.
    size_t sp = line.find_first_of(" \t");
    if (sp != std::string::npos && line.compare(0, sp, field) == 0) {
      removed++;
      continue;
    }
    out += line;
  }
  // Without a match the file is not rewritten.
  if (removed == 0) return 0;
  // In the same directory, so the rename stays within one filesystem.
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sysError("open " + tmp, errno));
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(sysError("write " + tmp, err));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return fail(sysError("write " + tmp, errno));
  }
  // The old file is replaced in one step here; a failure before this leaves it unchanged.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(sysError("rename " + tmp, err));
  }
  return removed;
}

}  // namespace vt::ssh
