#pragma once
// Jump hosts: reaching a profile's server through other SSH servers.
//
// A profile may name another profile as its jump host (proxyRef), which may
// name one of its own, and so on. The connection to the target then runs
// through a "direct-tcpip" channel of the connection to the last jump host,
// which itself runs through a channel of the one before it. No `ssh` program
// is run: every hop is a libssh session of ours, authenticated with its own
// profile's configuration and checked against its own host key.
//
// Each tunnel is a socket pair: the next hop's session is handed one end as
// its socket (sshHandshake takes any connected stream socket), and the jump
// connection's owner thread (owner.h) moves bytes between the channel and the
// other end, with bounded buffers and the SSH windows as back pressure. The
// jump connections live as long as the connection made through them; when
// any of them drops, its tunnel's socket is closed, so the target connection
// sees its socket end and drops too (and whoever reconnects the target dials
// the whole chain afresh).
//
//   Dialer dial = jumpDialer(lookup, hopConfig);           // built by the app
//   auto conn = dialVia(dial, ctx, profile, *cfg, &timings);  // direct when no proxyRef
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "models/models.h"
#include "ssh/handshake.h"

namespace vt::ssh {

// Reads a profile afresh by id (an error when there is none).
using ProfileLookup = std::function<Result<models::Profile>(const std::string& id)>;
// The client configuration of one jump host: its own user, authentication
// and host trust.
using HopConfig = std::function<Result<ClientConfig>(const models::Profile& hop)>;

// Opens an authenticated connection to `target` with `cfg` (its own
// configuration), through the jump hosts the profile names. What the
// terminal and the SFTP service are handed, so they never look profiles up
// themselves.
using Dialer = std::function<Result<std::unique_ptr<SSHConnection>>(
    const Context& ctx, const models::Profile& target, const ClientConfig& cfg, ConnectTimings* timings)>;

// The jump hosts in front of `target`, the one dialled first at the front;
// empty when it names none. A reference to a profile already in the chain
// (the target included) fails with "jump hosts form a loop: a → b → a", a
// reference to a profile that does not exist with "jump host of "x" not
// found (profile id ...)", both at once and naming the profiles.
Result<std::vector<models::Profile>> jumpChain(const models::Profile& target, const ProfileLookup& lookup);

// A dialer that follows proxyRef through `lookup`, configuring each jump host
// with `hopConfig`. A profile without proxyRef is dialled directly.
Dialer jumpDialer(ProfileLookup lookup, HopConfig hopConfig);

// `dialer` when there is one, else a direct dialSSH to the profile's
// address (the profile's proxyRef is then not followed).
Result<std::unique_ptr<SSHConnection>> dialVia(const Dialer& dialer, const Context& ctx,
                                               const models::Profile& target, const ClientConfig& cfg,
                                               ConnectTimings* timings = nullptr);

// Dials `target` with `cfg` through `hops` (in dialling order, each with its
// configuration); no look-ups. The pieces jumpDialer is made of.
struct Hop {
  models::Profile profile;
  ClientConfig cfg;
};
Result<std::unique_ptr<SSHConnection>> dialThrough(const Context& ctx, const std::vector<Hop>& hops,
                                                   const models::Profile& target, const ClientConfig& cfg,
                                                   ConnectTimings* timings = nullptr);

// The address "host:port" a profile is dialled at (port 0 means 22).
std::string profileAddress(const models::Profile& p);

}  // namespace vt::ssh
