// Writes into sockets and pipes whose reader has gone must fail with EPIPE
// and never end the test program with SIGPIPE: neither in the loopback relay
// that the SSH tests cut and stall, nor anywhere else in a test program, while
// the helpers the fixtures start still get the default SIGPIPE.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "fixtures/process.h"
#include "fixtures/tcp_relay.h"

namespace vt::testing {
namespace {

using namespace std::chrono_literals;

TEST(Sigpipe, WritesToAGoneReaderFailInsteadOfEndingTheProgram) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ::close(sv[1]);
  errno = 0;
  EXPECT_EQ(::write(sv[0], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(sv[0]);

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::close(p[0]);
  errno = 0;
  EXPECT_EQ(::write(p[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(p[1]);

  // A helper started by the fixtures is not made to ignore SIGPIPE: yes ends
  // quietly from the signal once head has its line (ignoring it, yes would
  // report a write error instead).
  auto r = runCommand({"sh", "-c", "yes | head -1"}, "", 10s);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "y\n");
}

// A client floods a relay whose target never reads, so the relay's pump
// waits inside a write towards the target; cutting the relay then ends that
// write with EPIPE.
void floodACutRelay() {
  SilentServer sink;
  TcpRelay relay(sink.port());
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(relay.port()));
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
  const std::string chunk(65536, 'x');
  for (;;) {
    ssize_t w = ::send(c, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w > 0) continue;
    if (w < 0 && errno != EAGAIN) ::_exit(4);
    // Full: every buffer from here to the sink is full once no room comes
    // back for a while.
    pollfd pf{c, POLLOUT, 0};
    if (::poll(&pf, 1, 300) == 0) break;
  }
  relay.cut();
  std::this_thread::sleep_for(100ms);
  ::close(c);
}

TEST(SigpipeDeathTest, CuttingARelayInTheMiddleOfAWriteKeepsTheProgramAlive) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a child with the default SIGPIPE, so that the relay itself is shown
  // not to raise it (the test program as a whole ignores it).
  EXPECT_EXIT(
      {
        ::signal(SIGPIPE, SIG_DFL);
        floodACutRelay();
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vt::testing
