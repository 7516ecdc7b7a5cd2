// Cost of host trust and connection set-up.
//  1. The known_hosts file is read and matched afresh on every connection:
//     how long that takes for files of 1,000 to 100,000 lines (plain,
//     wildcard and hashed entries; the host sits at the end).
//  2. Dial and handshake times of real connections to a throwaway sshd on
//     127.0.0.1 (needs root and scripts/test-prereqs.sh; skipped otherwise).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "fixtures/process.h"
#include "fixtures/sshd.h"
#include "ssh/known_hosts.h"
#include "ssh/client_config.h"

using namespace vt::ssh;
using Clock = std::chrono::steady_clock;

namespace {

// Builds a key in the SSH wire layout, the type name and then a 32-byte body, each behind its
// length: 4 + 11 + 4 + 32 = 51 bytes. The body repeats the low byte of i, so keys recur every 256
// entries; the bytes only need the right shape, as nothing signs with them.
knownhosts::PublicKey fakeKey(int i) {
  std::string body(32, static_cast<char>(i));
  std::string type = "ssh-ed25519";
  std::string blob;
  auto put = [&](const std::string& s) {
    // The length goes out as four bytes, highest first: 11 becomes 0, 0, 0, 11.
    uint32_t n = static_cast<uint32_t>(s.size());
    blob += char(n >> 24);
    blob += char(n >> 16);
    blob += char(n >> 8);
    blob += char(n);
    blob += s;
  };
  put(type);
  put(body);
  return {type, blob};
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Builds each text in memory, so no disk read is timed. The fillers plus the target make exactly
// the stated number of lines.
void knownHostsCost() {
  std::printf("known_hosts parse + check (host on the last line), median of 9 runs:\n");
  for (int lines : {1000, 10000, 100000}) {
    std::string text;
    for (int i = 0; i < lines - 1; i++) {
      auto k = fakeKey(i);
      std::string host = "host" + std::to_string(i) + ".example.com";
      // By i % 3 a line is hashed (0), wildcard (1) or a plain name (2). Each hashed line has a
      // salt made from i, so a name must be hashed again for each different salt to be compared.
      if (i % 3 == 0) {
        std::string salt(20, static_cast<char>(i));
        host = "|1|" + knownhosts::base64Encode(salt) + "|" +
               knownhosts::base64Encode(knownhosts::hashHostName(salt, host));
      } else if (i % 3 == 1) {
        host = "*.zone" + std::to_string(i) + ".example.com,!bad.zone" + std::to_string(i) + ".example.com";
      }
      text += host + " " + k.type + " " + knownhosts::base64Encode(k.blob) + "\n";
    }
    auto mine = fakeKey(7);
    text += knownhosts::formatLine("target.example.com:2222", mine) + "\n";
    std::vector<double> runs;
    for (int r = 0; r < 9; r++) {
      auto t0 = Clock::now();
      auto db = knownhosts::KnownHosts::parse(text, "bench");
      auto v = db->check("target.example.com:2222", mine);
      runs.push_back(ms(Clock::now() - t0));
      if (v != knownhosts::Verdict::Known) std::printf("  unexpected verdict\n");
    }
    std::sort(runs.begin(), runs.end());
    // Index 4 of the nine sorted times; MB here means 1,000,000 bytes.
    std::printf("  %6d lines (%5.1f MB): %8.2f ms\n", lines, text.size() / 1e6, runs[runs.size() / 2]);
  }
}

// Both logins use the same server and the same known_hosts path in a fresh folder.
void connectCost() {
  vt::testing::Sshd sshd;
  if (auto why = sshd.start(); !why.empty()) {
    std::printf("connection set-up: skipped (%s)\n", why.c_str());
    return;
  }
  std::string dir = vt::testing::makeTempDir("vt-bench");
  auto key = vt::testing::makeClientKey(dir, "id", "ed25519");
  sshd.authorize(key.publicLine);
  vt::models::Profile p;
  p.Host = "127.0.0.1";
  p.Port = sshd.port();
  p.Username = vt::testing::kTestUser;
  struct Login {
    const char* what;
    std::string authType, password, key;
  };
  for (const Login& l : {Login{"password login", "password", vt::testing::testUserPassword(), ""},
                         Login{"ed25519 key login", "key", "", key.privateText}}) {
    p.AuthType = l.authType;
    auto cfg = SSHClientConfigWithPayload(l.password, l.key, "", dir + "/known_hosts", p);
    std::vector<double> dial, hs;
    // A failed connection ends this login's runs, but the samples already taken are still reported
    // with their count.
    for (int i = 0; i < 21; i++) {
      ConnectTimings t;
      auto c = dialSSH(vt::Context::background(), sshAddress(p.Host, p.Port), *cfg, &t);
      if (!c) {
        std::printf("connection failed: %s\n", c.error().message.c_str());
        break;
      }
      dial.push_back(ms(t.dial));
      hs.push_back(ms(t.handshake));
    }
    // Both lists grow together, so this test covers hs too.
    if (dial.empty()) continue;
    // Sorted separately, so the two medians may come from different connections.
    std::sort(dial.begin(), dial.end());
    std::sort(hs.begin(), hs.end());
    std::printf("connection set-up to sshd on 127.0.0.1, %s, %zu runs:\n", l.what, dial.size());
    std::printf("  dial      median %.2f ms, max %.2f ms\n", dial[dial.size() / 2], dial.back());
    std::printf("  handshake median %.2f ms, max %.2f ms (key exchange, host-key check, login)\n",
                hs[hs.size() / 2], hs.back());
  }
  vt::testing::removeTree(dir);
}

}  // namespace

// Parsing comes first because it needs no server; a skipped connection part still exits with 0.
int main() {
  knownHostsCost();
  connectCost();
  return 0;
}
