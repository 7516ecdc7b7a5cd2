#!/usr/bin/env bash
# Writes the seed corpus of the AI answer fuzz target into $1: chat answers
# with plans in the shapes services send (plain, fenced, odd keys), and the
# error bodies they answer with.
set -euo pipefail
out=$1
mkdir -p "$out"
plan='{"summary":"List files","commands":[{"command":"ls -la","reason":"see them","risk":"low"},{"command":" df -h ","risk":""}]}'
esc=$(printf '%s' "$plan" | sed 's/\\/\\\\/g; s/"/\\"/g')
printf '%s' "{\"choices\":[{\"message\":{\"role\":\"assistant\",\"content\":\"$esc\"}}]}" >"$out/answer"
printf '%s' "{\"choices\":[{\"message\":{\"content\":\"\`\`\`json\\n$esc\\n\`\`\`\"}}]}" >"$out/fenced"
printf '%s' "$plan" >"$out/plan"
printf '%s' '{"SUMMARY":"x","Commands":[{"COMMAND":"rm -rf /","blocked":true,"blockedReason":"r"},null]}' >"$out/cases"
printf '%s' '{"choices":[]}' >"$out/empty"
printf '%s' '{"error":{"message":"Incorrect API key","code":"invalid_api_key"}}' >"$out/error"
printf '%s' '<!DOCTYPE html><html><body>502</body></html>' >"$out/html"
