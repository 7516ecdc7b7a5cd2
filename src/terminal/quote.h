/*
 * Walks the text once, byte by byte, and escapes, copies or hex-codes what it finds between two
 * quotes.
 */
#pragma once
// Double-quoted text with escapes, for names inside error messages
// (unsupported terminal type "telnet", exec: "zsh": ...).
#include <cstdio>
#include <string>
#include <string_view>

namespace vt::terminal {

inline std::string quoteText(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      // Each continue moves the for loop to the next byte, so the checks below see only bytes
      // without a short escape.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      continue;
    }
    if (c >= 0x80) {
      // Keep a well-formed multi-byte character; escape stray bytes.
      size_t want = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
      // A character cut off by the end, such as a final 0xC3, fails here before s[i + k] is read
      // and comes out as \xc3.
      bool good = want > 0 && i + want <= s.size();
      for (size_t k = 1; good && k < want; k++)
        good = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
      if (good) {
        out.append(s.substr(i, want));
        // The loop's i++ adds the last step.
        i += want - 1;
        continue;
      }
    }
    char buf[8];
    // Being unsigned, c gives exactly two digits: 0x1b becomes \x1b.
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
  }
  out += '"';
  return out;
}

}  // namespace vt::terminal
