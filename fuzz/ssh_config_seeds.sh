#!/usr/bin/env bash
# Writes the seed corpus of the ~/.ssh/config fuzz target into $1: configs
# in the shapes people write (several names per Host, Host * defaults,
# Include with globs, Match blocks, quotes, key=value, tokens), some with
# included files after NUL bytes.
set -euo pipefail
out=$1
mkdir -p "$out"
printf 'Host web db\n  HostName %%h.example.com\n  User alice\n  Port 2222\nHost *\n  IdentityFile ~/.ssh/id_%%h\n  IdentityAgent ${XDG}/agent\n' >"$out/basic"
printf 'Include conf.d/*.conf ~/x\nMatch host x exec "true"\n  User m\nHost a !b *.c\n  ProxyJump u@j:22,k\n\0Host inc\n  Include loop\n\0Host=eq\n  USER = "q u"\n' >"$out/include"
printf 'Host "quoted name" x\n  HostName=%%%%h\n  Port 99999\n  IdentityFile %%d/%%u/%%r/%%p/%%n/%%C\n  ProxyCommand nc %%h %%p\n  ProxyJump later\n' >"$out/tokens"
printf 'Include a a a\n\0Include b b b\nHost deep\n' >"$out/fanout"
