// Durable SSH tabs: names, command lines, tmux's answers and the scroll
// tracker.
#include "terminal/durable.h"

#include <sys/random.h>

#include <algorithm>
#include <charconv>
#include <utility>

namespace vt::terminal {

// Each random byte becomes two lower-case hex digits, the only characters checkDurableName accepts
// after the prefix. 0xA7 gives "a7".
std::string makeDurableName() {
  unsigned char raw[kDurableRandomLen / 2];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted, so the loop goes on until the
  // whole buffer is filled.
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  std::string name(kDurablePrefix);
  for (unsigned char c : raw) {
    name += hex[c >> 4];
    name += hex[c & 15];
  }
  return name;
}

// The names end up unescaped inside the shell scripts below, so anything but the prefix and
// lower-case hex digits is refused. The size test must come first: && stops there for a short
// name, before begin() is advanced past the prefix.
Status checkDurableName(std::string_view name) {
  bool good = name.size() == kDurablePrefix.size() + kDurableRandomLen && name.starts_with(kDurablePrefix) &&
              std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kDurablePrefix.size()), name.end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!good) return fail("not a durable session name");
  return ok();
}

namespace durable_detail {

namespace {

// -L picks a tmux server of its own, so the global options set in setupCommand do not touch
// sessions on the user's default server.
std::string tmux() { return "tmux -L " + std::string(kDurableSocket); }

// Runs `script` with sh whatever the user's login shell is (the server
// hands the command line to it). The script holds no single quote: names
// have been checked, everything else is ours.
std::string viaSh(const std::string& script) { return "sh -c '" + script + "'"; }

}  // namespace

// Makes sure the session exists, without attaching to it. Without tmux the script prints
// kNoTmuxAnswer and still exits with 0; a session that cannot be made exits with 1; otherwise the
// last line says vantrel-ok. Options are set only when no server runs yet on this socket, since -g
// and -s settings then last for every session the server makes.
std::string setupCommand(const std::string& name, int cols, int rows) {
  // $o is expanded unquoted on purpose: word splitting turns each " ; " into an argument that tmux
  // reads as a command separator. That also exposes the "*" in terminal-overrides to file name
  // expansion, which "set -f" turns off. The overrides remove the alternate screen and the
  // multi-line scroll, so tmux scrolls with line feeds that ScrollTracker can count, and the title
  // carries the history size that its osc() reads.
  const std::string t = tmux();
  // Used in both branches of the script. With a fresh server it runs after the options in the same
  // tmux call, because history-limit applies only to panes created after it is set.
  const std::string make =
      "new-session -d -s " + name + " -x " + std::to_string(cols) + " -y " + std::to_string(rows);
  // An option the user's own tmux configuration sets is theirs; the others
  // are set so the tab feels like a plain shell: no status line, no prefix
  // key, no delay after Escape, and a long history for drops to draw on.
  std::string script =
      "set -f; "
      "command -v tmux >/dev/null 2>&1 || { echo " + std::string(kNoTmuxAnswer) + "; exit 0; }; "
      "mine() { grep -qsE \"^[[:space:]]*set(-option)?([[:space:]]+-[a-zA-Z]+)*[[:space:]]+$1([[:space:]]|\\$)\" "
      "\"$HOME/.tmux.conf\" \"${XDG_CONFIG_HOME:-$HOME/.config}/tmux/tmux.conf\" /etc/tmux.conf; }; "
      "if " + t + " has-session 2>/dev/null; then "
      "  " + t + " has-session -t \"=" + name + "\" 2>/dev/null || " + t + " " + make + " || exit 1; "
      "else "
      "  o=\"set -g set-titles on ; set -g set-titles-string " + std::string(kDurableTitleMark) +
      "#{history_size} ; set -as terminal-overrides ,*:smcup@:rmcup@:indn@\"; "
      "  mine status || o=\"$o ; set -g status off\"; "
      "  mine prefix || o=\"$o ; set -g prefix None\"; "
      "  mine prefix2 || o=\"$o ; set -g prefix2 None\"; "
      "  mine escape-time || o=\"$o ; set -s escape-time 10\"; "
      "  mine history-limit || o=\"$o ; set -g history-limit " + std::to_string(kDurableHistoryLimit) + "\"; "
      "  " + t + " $o \\; " + make + " || exit 1; "
      "fi; "
      "echo vantrel-ok";
  return viaSh(script);
}

// exec lets tmux take the place of sh, and "=" demands the exact name where tmux would otherwise
// accept a prefix.
std::string attachCommand(const std::string& name) {
  return viaSh("exec " + tmux() + " attach-session -t \"=" + name + "\"");
}

std::string captureCommand(const std::string& name, int64_t from) {
  return viaSh(tmux() + " display-message -p -t \"=" + name + ":\" \"#{history_size}\" \\; capture-pane -p -e -t \"=" +
               name + ":\" -S " + std::to_string(from) + " -E -1");
}

// The closing "true" hides the failure tmux reports when no server runs; the empty text then
// parses as an empty list.
std::string listCommand() {
  return viaSh(tmux() + " list-sessions -F \"#{session_name} #{session_created} #{session_attached}\" 2>/dev/null; true");
}

std::string killCommand(const std::string& name) {
  return viaSh(tmux() + " kill-session -t \"=" + name + "\"");
}

namespace {

// The whole text must be a number: "12x", an empty field and a value beyond int64_t all fail. A
// minus sign is accepted, so callers check the range themselves.
bool parseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The views point into `text`, which must outlive them. A final newline adds no empty line, but
// blank lines in between are kept; sliceCapture relies on that to number history lines.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

// Lines that do not have the shape listCommand asks for, or that name other sessions, are skipped
// without an error. The third field is a count of attached clients, reduced here to yes or no.
std::vector<models::DurableSession> parseSessionList(std::string_view text) {
  std::vector<models::DurableSession> out;
  for (std::string_view line : splitLines(text)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t a = line.find(' ');
    if (a == std::string_view::npos) continue;
    size_t b = line.find(' ', a + 1);
    if (b == std::string_view::npos) continue;
    std::string_view name = line.substr(0, a);
    int64_t created = 0, attached = 0;
    if (!checkDurableName(name) || !parseInt(line.substr(a + 1, b - a - 1), created) ||
        !parseInt(line.substr(b + 1), attached))
      continue;
    out.push_back(models::DurableSession{std::string(name), created, attached > 0});
  }
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.Created < y.Created; });
  return out;
}

// Picks the history lines from `want` up to but not including `upTo`, both counted from the oldest
// line as 0, while `from` is tmux's negative offset. The history may have grown since the request
// was made, so positions are worked out from the size in the answer.
Result<CaptureSlice> sliceCapture(std::string_view text, int64_t from, int64_t want, int64_t upTo) {
  auto lines = splitLines(text);
  if (lines.empty()) return fail("tmux: no answer to the history request");
  CaptureSlice slice;
  if (!parseInt(lines[0], slice.historySize) || slice.historySize < 0)
    return fail("tmux: unexpected history size \"" + std::string(lines[0].substr(0, 40)) + "\"");
  const int64_t h = slice.historySize;
  // tmux answers with the lines from max(from, -h) to the last history line.
  const int64_t n = static_cast<int64_t>(lines.size()) - 1;
  const int64_t start = h - std::min(n, h);
  // A request that reached back to the oldest line cannot be improved by asking again, so what
  // arrived is then taken even if `want` lies before it.
  const bool gotAll = from <= -h;
  if (want < start && !gotAll) {
    // More lines came in than were asked for: ask again with room to spare.
    slice.retryFrom = want - h - 1000;
    return slice;
  }
  slice.complete = true;
  // Both ends are clipped to what arrived, and the + 1 below skips the line holding the history
  // size, so the index stays within `lines`.
  for (int64_t abs = std::max(want, start); abs < std::min(upTo, h); abs++)
    slice.lines.emplace_back(lines[static_cast<size_t>(abs - start + 1)]);
  return slice;
}

// Builds output that leaves all the lines in the scrollback and the screen blank. With 5 lines on
// 24 rows the cursor ends on row 5; of the 24 line feeds, 19 take it to the bottom and 5 push the
// lines out. With 30 lines, 6 have already gone and the feeds push the other 24.
std::string joinBlock(const std::vector<std::string>& lines, int rows) {
  if (lines.empty()) return {};
  // The scroll region is reset first, since a region left by an earlier program would keep lines
  // from reaching the scrollback.
  std::string out = "\x1b[r\x1b[H\x1b[2J";
  for (size_t i = 0; i < lines.size(); i++) {
    if (i) out += "\r\n";
    // Attributes are reset before and after each line, so colours neither leak into the next one
    // nor fill the cells that the erase clears.
    out += "\x1b[m";
    out += lines[i];
    out += "\x1b[m\x1b[K";
  }
  // k lines written from the top row leave the cursor on row min(k, rows)
  // having pushed max(0, k - rows) of them up; `rows` more line feeds push
  // the rest up too.
  for (int i = 0; i < rows; i++) out += "\r\n";
  return out;
}

}  // namespace durable_detail

// ---- the scroll tracker

namespace {

// A missing, empty, zero or overlarge parameter gives the default. In "5;;7", index 0 is 5, index
// 1 the default and index 2 is 7.
int paramAt(const std::string& params, size_t index, int dflt) {
  size_t i = 0, pos = 0;
  while (i < index) {
    size_t semi = params.find(';', pos);
    if (semi == std::string::npos) return dflt;
    pos = semi + 1;
    i++;
  }
  size_t end = params.find(';', pos);
  std::string_view v(params.data() + pos, (end == std::string::npos ? params.size() : end) - pos);
  int n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || n <= 0) return dflt;
  return n;
}

// Cells a character takes: two for the wide East Asian ranges and most
// emoji, none for combining marks, one otherwise.
int cellWidth(char32_t c) {
  if (c == 0) return 0;
  if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x200B && c <= 0x200F) || (c >= 0xFE00 && c <= 0xFE0F)) return 0;
  if ((c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
      (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
      (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
      (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
      (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD))
    return 2;
  return 1;
}

}  // namespace

// The scroll region falls back to the full screen and the cursor is pulled inside the new size;
// the count of scrolled lines is kept. Both sizes are at least 1, so the clamps elsewhere have a
// valid range.
void ScrollTracker::resize(int cols, int rows) {
  cols_ = std::max(1, cols);
  rows_ = std::max(1, rows);
  top_ = 0;
  bottom_ = rows_ - 1;
  x_ = std::min(x_, cols_ - 1);
  y_ = std::min(y_, rows_ - 1);
  pendingWrap_ = false;
}

// The one place where scrolled lines are counted; text() comes here when a line wraps. On the
// bottom margin the content moves and the cursor stays.
void ScrollTracker::lineFeed() {
  pendingWrap_ = false;
  if (y_ == bottom_) {
    // xterm.js keeps what leaves a region that starts at the top row.
    if (top_ == 0 && !alt_) scrolled_++;
    return;
  }
  // A cursor below the region can reach the last row too, and stops there without scrolling.
  if (y_ < rows_ - 1) y_++;
}

void ScrollTracker::text(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) == 0x80) continue;  // continuation bytes of a character already counted
    char32_t cp = c;
    if (c >= 0xC0) {
      int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
      // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for two, three or four
      // bytes. C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9.
      cp = c & (0x3F >> more);
      for (int k = 1; k <= more && i + k < s.size(); k++) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    int w = cellWidth(cp);
    if (w == 0) continue;
    // A character in the last column leaves the cursor there, and the wrap happens only when
    // another one follows. So 80 characters on 80 columns followed by CR LF move down one line,
    // not two.
    if (pendingWrap_ && autowrap_) {
      x_ = 0;
      lineFeed();
    }
    // A wide character is not split: at column 79 of 80 (counted from 0) it needs two cells and
    // goes to the next line.
    if (x_ + w > cols_ && autowrap_) {
      x_ = 0;
      lineFeed();
    }
    x_ += w;
    if (x_ >= cols_) {
      x_ = cols_ - 1;
      pendingWrap_ = true;
    }
  }
}

void ScrollTracker::csi(char final, const std::string& params) {
  const bool priv = !params.empty() && (params[0] == '?' || params[0] == '>' || params[0] == '<' || params[0] == '=');
  if (priv) {
    // Of the private sequences only setting and resetting modes matters here; feed still passes
    // the others on.
    if (params[0] != '?' || (final != 'h' && final != 'l')) return;
    std::string p = params.substr(1);
    // One sequence may carry several modes, as in "?7;1049h". The default of -1 marks the end of
    // the list.
    for (size_t i = 0;; i++) {
      int mode = paramAt(p, i, -1);
      if (mode < 0) break;
      if (mode == 7) autowrap_ = final == 'h';
      // While the alternate screen is on, lineFeed counts nothing, because lines leaving it do not
      // enter the scrollback.
      if (mode == 47 || mode == 1047 || mode == 1049) alt_ = final == 'h';
    }
    return;
  }
  const int n = paramAt(params, 0, 1);
  switch (final) {
    // The margin stops the cursor only when it starts on the inner side of it; from above the
    // region it can go up to row 0. 'B' mirrors this at the bottom.
    case 'A': y_ = std::max(y_ >= top_ ? top_ : 0, y_ - n); break;
    case 'B': y_ = std::min(y_ <= bottom_ ? bottom_ : rows_ - 1, y_ + n); break;
    case 'e': y_ = std::min(rows_ - 1, y_ + n); break;
    case 'C': case 'a': x_ = std::min(cols_ - 1, x_ + n); break;
    case 'D': x_ = std::max(0, x_ - n); break;
    case 'E': x_ = 0; y_ = std::min(rows_ - 1, y_ + n); break;
    case 'F': x_ = 0; y_ = std::max(0, y_ - n); break;
    case 'G': case '`': x_ = std::clamp(n - 1, 0, cols_ - 1); break;
    case 'd': y_ = std::clamp(n - 1, 0, rows_ - 1); break;
    case 'H': case 'f':
      // Parameters count from 1 and the fields from 0: "10;5H" gives row 9, column 4.
      y_ = std::clamp(n - 1, 0, rows_ - 1);
      x_ = std::clamp(paramAt(params, 1, 1) - 1, 0, cols_ - 1);
      break;
    case 'r': {
      int t = paramAt(params, 0, 1) - 1, b = paramAt(params, 1, rows_) - 1;
      // On 24 rows "5;20r" sets rows 4 to 19, while a region that is reversed or too tall leaves
      // the old one standing. The empty form normally passes this test through its defaults; the
      // branch below serves a one-row screen, where t < b cannot hold.
      if (t < b && b < rows_) {
        top_ = t;
        bottom_ = b;
      } else if (params.empty()) {
        top_ = 0;
        bottom_ = rows_ - 1;
      }
      x_ = 0;
      y_ = 0;
      break;
    }
    case 'S':  // the tab's terminal drops what this scrolls off (tmux is told not to use it)
      break;
    case 's': savedX_ = x_; savedY_ = y_; break;
    case 'u': x_ = savedX_; y_ = savedY_; break;
    default: break;  // erasing, inserting and colours move no line off the screen
  }
  pendingWrap_ = false;
}

// Takes out the titles that setupCommand has tmux send: they are consumed here and never reach the
// output, even with a malformed number. Other titles and OSC strings pass through as they came.
void ScrollTracker::osc(const std::string& body, std::string& out, std::string_view raw) {
  // "0;<title>" or "2;<title>"
  if ((body.starts_with("0;") || body.starts_with("2;")) && std::string_view(body).substr(2).starts_with(kDurableTitleMark)) {
    int64_t h = 0;
    std::string_view num = std::string_view(body).substr(2 + kDurableTitleMark.size());
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), h);
    if (ec == std::errc() && p == num.data() + num.size() && h >= 0) {
      // tmux being ahead of the tracker's own count means that lines scrolled by without being
      // sent. If top() is 105 and the mark says 120, the gap covers 105 up to 120, and out.size()
      // records where in the output of this feed call they belong.
      if (marked_ && known_ && h > top()) gaps_.push_back(Gap{out.size(), top(), h});
      if (!marked_) {
        marked_ = true;
        firstMark_ = h;
      }
      // tmux's figure replaces the tracker's own, so a counting error lasts only until the next
      // mark.
      base_ = h;
      scrolled_ = 0;
      known_ = true;
    }
    return;
  }
  (marked_ ? out : held_).append(raw);
}

// Splits the stream into escape sequences, control bytes and text, follows each in the cursor
// model and passes the bytes on, except the title marks. Blocks may be cut anywhere: an unfinished
// piece waits in partial_ and is parsed again from its start with the next block, so nothing is
// counted twice.
std::string ScrollTracker::feed(std::string_view block) {
  std::string in = std::exchange(partial_, std::string());
  in.append(block);
  std::string out;
  // marked_ is read at each call, so a mark in the middle of a block sends what precedes it to
  // held_ and what follows to the returned text.
  auto emit = [&](std::string_view s) { (marked_ ? out : held_).append(s); };
  size_t i = 0;
  const size_t n = in.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == 0x1b) {
      if (i + 1 >= n) {
        partial_ = in.substr(i);
        break;
      }
      char k = in[i + 1];
      if (k == '[') {
        size_t j = i + 2;
        while (j < n && (static_cast<unsigned char>(in[j]) < 0x40 || static_cast<unsigned char>(in[j]) > 0x7e)) j++;
        if (j >= n) {
          partial_ = in.substr(i);
          break;
        }
        csi(in[j], in.substr(i + 2, j - i - 2));
        emit(std::string_view(in).substr(i, j + 1 - i));
        i = j + 1;
        continue;
      }
      if (k == ']' || k == 'P' || k == '_' || k == '^') {
        // A string up to BEL or ESC \.
        size_t j = i + 2;
        size_t end = std::string::npos, after = 0;
        while (j < n) {
          if (in[j] == '\a') {
            end = j;
            after = j + 1;
            break;
          }
          // When the ESC is the last byte so far, no end is found and the whole string waits, so a
          // terminator cut in two is still recognised.
          if (in[j] == 0x1b && j + 1 < n && in[j + 1] == '\\') {
            end = j;
            after = j + 2;
            break;
          }
          j++;
        }
        if (end == std::string::npos) {
          partial_ = in.substr(i);
          break;
        }
        std::string_view raw = std::string_view(in).substr(i, after - i);
        if (k == ']')
          osc(in.substr(i + 2, end - i - 2), out, raw);
        else
          emit(raw);
        i = after;
        continue;
      }
      // Two-byte (or, with an intermediate, three-byte) escapes.
      size_t len = 2;
      // Character set choices such as ESC ( B are three bytes long; taken as two, the "B" would be
      // counted as printed text.
      if (k >= 0x20 && k <= 0x2f) {
        if (i + 2 >= n) {
          partial_ = in.substr(i);
          break;
        }
        len = 3;
      }
      switch (k) {
        case 'D': lineFeed(); break;
        case 'E': x_ = 0; lineFeed(); break;
        // At the top margin this scrolls the content down, which pushes nothing into the
        // scrollback, so the cursor just stays.
        case 'M': if (y_ != top_ && y_ > 0) y_--; pendingWrap_ = false; break;
        case '7': savedX_ = x_; savedY_ = y_; break;
        case '8': x_ = savedX_; y_ = savedY_; pendingWrap_ = false; break;
        case 'c': x_ = y_ = top_ = 0; bottom_ = rows_ - 1; alt_ = false; autowrap_ = true; pendingWrap_ = false; break;
        default: break;
      }
      emit(std::string_view(in).substr(i, len));
      i += len;
      continue;
    }
    if (c < 0x20 || c == 0x7f) {
      switch (c) {
        case '\n': case '\v': case '\f': lineFeed(); break;
        case '\r': x_ = 0; pendingWrap_ = false; break;
        case '\b': if (x_ > 0) x_--; pendingWrap_ = false; break;
        // Tab stops lie every 8 columns: column 10 goes to 16, and on 80 columns column 75 stops
        // at 79.
        case '\t': x_ = std::min(cols_ - 1, (x_ / 8 + 1) * 8); break;
        default: break;
      }
      emit(std::string_view(in).substr(i, 1));
      i++;
      continue;
    }
    // A run of text up to the next control byte; a character cut by the
    // block's end waits for the rest.
    size_t j = i;
    while (j < n && static_cast<unsigned char>(in[j]) >= 0x20 && in[j] != 0x7f) j++;
    // Only a run that reaches the end of the block can hold a cut character. Stepping back over
    // continuation bytes finds its lead byte, which tells the full length: a block ending in E2 82
    // has two of three bytes, so the run is cut before E2.
    if (j == n) {
      size_t back = j;
      while (back > i && (static_cast<unsigned char>(in[back - 1]) & 0xC0) == 0x80) back--;
      if (back > i && static_cast<unsigned char>(in[back - 1]) >= 0xC0) {
        unsigned char lead = static_cast<unsigned char>(in[back - 1]);
        size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (j - (back - 1) < want) j = back - 1;
      }
    }
    // Happens only when nothing but the cut character is left. It must leave the loop here, as i
    // would otherwise never advance.
    if (j == i) {
      partial_ = in.substr(i);
      break;
    }
    text(std::string_view(in).substr(i, j - i));
    emit(std::string_view(in).substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace vt::terminal
