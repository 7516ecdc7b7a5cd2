#pragma once
// The TCP side of an SSH connection: the address text, and a connect under
// a time limit (name resolution included) and a vt::Context.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vt::ssh {

// The TCP connect limit, name resolution included.
inline constexpr std::chrono::milliseconds kConnectTimeout{5000};

// "%s:%d" of host and port: the host text is not bracketed or changed.
std::string sshAddress(const std::string& host, int64_t port);

// An open TCP socket; closes it unless released.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.release()) {}
  Socket& operator=(Socket&& o) noexcept;
  ~Socket();
  int fd() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// How long one address may go unanswered before the next one is tried
// alongside it (the connection attempt delay of RFC 8305).
inline constexpr std::chrono::milliseconds kNextAddressDelay{250};

// Turns a host name into the numeric addresses to try, in order. The
// default (none given) is the system resolver; tests hand in their own.
using Resolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;

// Opens a TCP connection to "host:port" (or "[v6]:port") within `timeout`,
// under `ctx`, trying every address the name resolves to (see dial.cpp).
// Errors read like "dial tcp 127.0.0.1:1: connect: connection refused"; the
// time limit gives kind Timeout ("... i/o timeout"), cancellation kind
// Canceled.
Result<Socket> dialTCP(const Context& ctx, const std::string& address, std::chrono::milliseconds timeout,
                       const Resolver& resolver = {});

// The peer's "ip:port" of a connected socket ("" when unknown).
std::string peerAddress(int fd);

}  // namespace vt::ssh
