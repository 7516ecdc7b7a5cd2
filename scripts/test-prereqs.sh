#!/usr/bin/env bash
# Machine set-up that the SSH tests need, as root; safe to run again.
#  - /run/sshd, the privilege separation directory of sshd;
#  - the local account "vantrel-test", which the tests' own throwaway sshd
#    (started on 127.0.0.1/::1 by the test fixture) logs in with a password or
#    a key. Its password is random, made once, and kept in a root-only file
#    that the fixture reads; no password is written into the repository.
# The account is for test machines only: it can log in through any sshd that
# allows password logins, so do not run this on a machine you care about.
set -euo pipefail

USER_NAME=vantrel-test
PW_DIR=/var/lib/vantrel-test
PW_FILE=$PW_DIR/password

if [ "$(id -u)" != 0 ]; then
  echo "test-prereqs: not root; skipped (SSH server tests will be skipped too)"
  exit 0
fi

if [ ! -d /run/sshd ]; then
  mkdir -p /run/sshd
  chmod 755 /run/sshd
  echo "test-prereqs: created /run/sshd"
else
  echo "test-prereqs: /run/sshd exists"
fi

if ! id "$USER_NAME" >/dev/null 2>&1; then
  useradd -m -s /bin/bash "$USER_NAME"
  echo "test-prereqs: created user $USER_NAME"
else
  echo "test-prereqs: user $USER_NAME exists"
fi

mkdir -p "$PW_DIR"
chmod 700 "$PW_DIR"
if [ ! -s "$PW_FILE" ]; then
  (umask 077; head -c 18 /dev/urandom | base64 | tr -d '/+=\n' > "$PW_FILE")
  echo "test-prereqs: made a new random password for $USER_NAME in $PW_FILE"
else
  echo "test-prereqs: password file $PW_FILE exists"
fi
chmod 600 "$PW_FILE"
# chpasswd every time: the file is the truth, also after someone changed it.
printf '%s:%s\n' "$USER_NAME" "$(cat "$PW_FILE")" | chpasswd
echo "test-prereqs: password of $USER_NAME set from $PW_FILE"

# One-time codes: the keyboard-interactive tests run an sshd whose own PAM
# stack asks pam_oath for a time-based code that oathtool computes.
if ! dpkg -s libpam-oath oathtool >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y libpam-oath oathtool
  echo "test-prereqs: installed libpam-oath and oathtool"
else
  echo "test-prereqs: libpam-oath and oathtool are installed"
fi

# Durable SSH tabs: the test server's sessions run inside tmux.
if ! dpkg -s tmux >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y tmux
  echo "test-prereqs: installed tmux"
else
  echo "test-prereqs: tmux is installed"
fi
