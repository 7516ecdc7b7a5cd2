#pragma once
// Questions a connection attempt asks the person at the screen: the rounds
// of keyboard-interactive authentication (one-time codes and the like), key
// passphrases, and whether to trust a host key seen for the first time.
//
// The connection code gets a Prompter handed in and never knows who answers
// (the page, through PromptBroker, or a test). A Prompter call waits for the
// answer under the attempt's Context: cancelling it ends the wait at once.
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vt::ssh {

struct PromptField {
  std::string text;
  bool echo = false;  // false: a secret (shown as a password field)
};

// One round of questions. kind: "passphrase" or "keyboard-interactive".
// Texts are as the server (or the key) gave them; the broker escapes them.
struct PromptQuestion {
  std::string kind;
  std::string name, instruction;
  std::vector<PromptField> prompts;
  bool canRemember = false;  // passphrases: offer to keep it in the keyring
};

// One answer per prompt. The receiver wipes them after use.
struct PromptReply {
  std::vector<std::string> answers;
  bool remember = false;  // passphrases only: keep it in the keyring
  void wipe();
};

// A host key to judge. status: "new", "changed" or "revoked".
struct HostKeyQuestion {
  std::string host;
  int port = 22;
  std::string keyType;
  std::string fingerprint;       // "SHA256:..." as OpenSSH prints it
  std::string status;
  std::string knownFingerprint;  // the recorded key's, for "changed"
  std::string knownHostsFile;    // where the recorded (or revoked) key is
  int knownHostsLine = 0;
};

class Prompter {
 public:
  virtual ~Prompter() = default;
  // Waits for the answers. An error of kind Canceled when the person
  // cancelled, nobody answered in time, or `ctx` ended.
  virtual Result<PromptReply> ask(const Context& ctx, const PromptQuestion& q) = 0;
  // A new host key: true to trust it. Errors as for ask().
  virtual Result<bool> askHostKey(const Context& ctx, const HostKeyQuestion& q) = 0;
  // A changed or revoked key: shown, never asked about (it is refused).
  virtual void tellHostKey(const HostKeyQuestion& q) = 0;
};

// Server text as shown to the person: control characters (C0, DEL, C1 and
// ESC sequences) written as "\xNN" escapes, tab and line feed kept, invalid
// UTF-8 replaced.
std::string escapeServerText(std::string_view text);

}  // namespace vt::ssh
