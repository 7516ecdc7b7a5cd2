// Durable tabs without a server: the names that may reach a command line,
// tmux's answers, the join of missed lines and the scroll tracker.
#include <gtest/gtest.h>

#include "terminal/durable.h"

namespace vt::terminal {
namespace {

using durable_detail::joinBlock;
using durable_detail::parseSessionList;
using durable_detail::sliceCapture;

TEST(DurableNames, MadeNamesPassAndOutsideTextDoesNot) {
  const std::string made = makeDurableName();
  EXPECT_TRUE(checkDurableName(made)) << made;
  EXPECT_NE(made, makeDurableName());
  struct Case {
    std::string name;
    bool good;
  };
  const Case cases[] = {
      {"vantrel-0123456789abcdef", true},
      {"vantrel-0123456789ABCDEF", false},       // upper case is not ours
      {"vantrel-0123456789abcde", false},        // too short
      {"vantrel-0123456789abcdef0", false},      // too long
      {"other-0123456789abcdef01", false},       // another prefix
      {"vantrel-0123456789abcd;f", false},       // shell syntax
      {"vantrel-01234567'; rm -rf ~", false},
      {"vantrel-0123456789abc\"ef", false},
      {"vantrel-0123456789abc ef", false},
      {"=vantrel-0123456789abcde", false},       // a tmux target prefix
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(checkDurableName(c.name)), c.good) << c.name;
}

TEST(DurableCommands, CheckedNamesOnlyAndNoQuoteOfOurs) {
  const std::string name = "vantrel-00112233445566ff";
  for (const std::string& cmd : {durable_detail::setupCommand(name, 80, 24), durable_detail::attachCommand(name),
                                 durable_detail::captureCommand(name, -120), durable_detail::killCommand(name),
                                 durable_detail::listCommand()}) {
    ASSERT_TRUE(cmd.starts_with("sh -c '")) << cmd;
    // One quoted argument: a quote inside would end it.
    EXPECT_EQ(cmd.find('\'', 7), cmd.size() - 1) << cmd;
    EXPECT_NE(cmd.find("tmux -L vantrel"), std::string::npos) << cmd;
  }
}

TEST(DurableList, OnlyOurSessionsOldestFirst) {
  const std::string text =
      "vantrel-00000000000000bb 1700000200 0\n"
      "work 1700000000 1\n"                                // the user's own
      "vantrel-00000000000000aa 1700000100 2\n"
      "vantrel-zz 1700000300 0\n"                          // not our shape
      "vantrel-00000000000000cc notanumber 0\n"
      "\n";
  auto list = parseSessionList(text);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "vantrel-00000000000000aa");
  EXPECT_EQ(list[0].Created, 1700000100);
  EXPECT_TRUE(list[0].Attached);
  EXPECT_EQ(list[1].Name, "vantrel-00000000000000bb");
  EXPECT_FALSE(list[1].Attached);
  EXPECT_TRUE(parseSessionList("").empty());
}

// tmux's answer to captureCommand: the history size, then history lines
// from `from` to the last one ("L<absolute number>").
std::string answer(int64_t history, int64_t from) {
  std::string out = std::to_string(history) + "\n";
  for (int64_t abs = std::max<int64_t>(0, history + from); abs < history; abs++) out += "L" + std::to_string(abs) + "\n";
  return out;
}

TEST(DurableCapture, SlicesTheMissedLines) {
  struct Case {
    const char* what;
    int64_t history, from, want, upTo;
    bool complete;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"exactly asked", 10, -4, 6, 10, true, {"L6", "L7", "L8", "L9"}},
      {"more came in after the drawing", 14, -8, 6, 10, true, {"L6", "L7", "L8", "L9"}},
      {"more came in than asked for", 20, -8, 6, 10, false, {}},
      {"history shorter than asked", 3, -50, 0, 3, true, {"L0", "L1", "L2"}},
      {"lines gone past the history limit", 5, -50, 2, 9, true, {"L2", "L3", "L4"}},
      {"nothing missed", 10, -3, 10, 10, true, {}},
  };
  for (const auto& c : cases) {
    auto s = sliceCapture(answer(c.history, c.from), c.from, c.want, c.upTo);
    ASSERT_TRUE(s) << c.what << ": " << s.error().message;
    EXPECT_EQ(s->complete, c.complete) << c.what;
    EXPECT_EQ(s->lines, c.lines) << c.what;
    if (!c.complete) {
      // The next request reaches back far enough.
      EXPECT_LE(s->retryFrom, c.want - c.history) << c.what;
    }
  }
  EXPECT_FALSE(sliceCapture("no server running\n", -5, 0, 1));
  EXPECT_FALSE(sliceCapture("", -5, 0, 1));
}

TEST(DurableJoin, PushesEveryLineIntoTheScrollBack) {
  EXPECT_EQ(joinBlock({}, 24), "");
  std::string block = joinBlock({"a", "b", "c"}, 4);
  // Written from the top-left corner of a cleared screen...
  EXPECT_TRUE(block.starts_with("\x1b[r\x1b[H\x1b[2J")) << block;
  // ...2 line feeds between the lines and 4 after them: 3 lines off a
  // 4-row screen.
  size_t feeds = 0;
  for (char ch : block) feeds += ch == '\n';
  EXPECT_EQ(feeds, 2u + 4u);
}

// ---- the tracker

std::string mark(int64_t h) { return "\x1b]0;" + std::string(kDurableTitleMark) + std::to_string(h) + "\a"; }

TEST(DurableTracker, HoldsUntilTheFirstMarkThenCountsScrolls) {
  ScrollTracker t(20, 5);
  EXPECT_EQ(t.feed("\x1b[H\x1b[2J"), "");
  EXPECT_FALSE(t.marked());
  EXPECT_EQ(t.top(), -1);
  // The mark comes out of the output; what came before it is held.
  EXPECT_EQ(t.feed("\x1b[1;5r" + mark(7) + "\x1b[Hone"), "\x1b[Hone");
  EXPECT_TRUE(t.marked());
  EXPECT_EQ(t.firstMark(), 7);
  EXPECT_EQ(t.takeHeld(), "\x1b[H\x1b[2J\x1b[1;5r");
  EXPECT_EQ(t.top(), 7);
  // Four line feeds reach the last row; each one after that scrolls.
  t.feed("\r\n\r\n\r\n\r\n");
  EXPECT_EQ(t.top(), 7);
  t.feed("x\r\ny\r\n");
  EXPECT_EQ(t.top(), 9);
  // tmux's way of adding a line at the bottom: line feed, up, text.
  t.feed("\n\x1b[Aline\r\n\x1b[K");
  EXPECT_EQ(t.top(), 10);
  // A later mark sets the position outright.
  EXPECT_EQ(t.feed(mark(42)), "");
  EXPECT_EQ(t.top(), 42);
}

TEST(DurableTracker, WhatMovesLinesOffTheScreenAndWhatDoesNot) {
  struct Case {
    const char* what;
    std::string input;  // fed after the mark with the cursor on the last row
    int64_t scrolled;
  };
  const Case cases[] = {
      {"plain line feeds", "\n\n\n", 3},
      {"index and next line", "\x1b" "D\x1b" "E", 2},
      // The page's terminal drops what scrolling up moves off; tmux is
      // told not to scroll that way.
      {"scroll up by three", "\x1b[3S", 0},
      {"cursor moves only", "\x1b[1;1H\x1b[5B\x1b[2A", 0},
      {"a region below the top keeps its lines", "\x1b[2;5r\x1b[5;1H\n\n", 0},
      {"the alternate screen keeps none", "\x1b[?1049h\n\n\x1b[?1049l", 0},
      {"text wider than the screen wraps", std::string(45, 'x'), 2},
      {"without autowrap it does not", "\x1b[?7l" + std::string(45, 'x') + "\x1b[?7h", 0},
      {"wide characters take two cells", "\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad"
                                           "\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad",
       1},
      {"other titles pass", "\x1b]0;vim\a\n", 1},
  };
  for (const auto& c : cases) {
    ScrollTracker t(20, 5);
    t.feed(mark(100) + "\x1b[5;1H");
    t.feed(c.input);
    EXPECT_EQ(t.top(), 100 + c.scrolled) << c.what;
  }
}

TEST(DurableTracker, AMarkAheadOfTheCountIsAGapBeforeTheRedraw) {
  ScrollTracker t(20, 5);
  t.feed(mark(10) + "\x1b[5;1H\n");
  EXPECT_TRUE(t.takeGaps().empty());
  // In step with the count: no gap. Ahead of it: the lines tmux did not
  // draw, and where its redraw starts in this feed's output.
  std::string out = t.feed("x" + mark(11) + "y" + mark(14) + "\x1b[Hredraw");
  EXPECT_EQ(out, "xy\x1b[Hredraw");
  auto gaps = t.takeGaps();
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].at, 2u);
  EXPECT_EQ(gaps[0].from, 11);
  EXPECT_EQ(gaps[0].to, 14);
  EXPECT_EQ(t.top(), 14);
  // Behind the count (history trimmed at its limit): taken as it is.
  t.feed(mark(5));
  EXPECT_TRUE(t.takeGaps().empty());
  EXPECT_EQ(t.top(), 5);
}

TEST(DurableTracker, SequencesCutBetweenBlocks) {
  ScrollTracker t(20, 5);
  const std::string stream = mark(3) + "\x1b[5;1H" + "\x1b]0;title\a" + "\xe4\xb8\xad\n" + mark(9) + "\n\x1b[1S\n";
  // Byte by byte gives what one block gives.
  std::string out;
  for (char c : stream) out += t.feed(std::string(1, c));
  EXPECT_EQ(out, "\x1b[5;1H\x1b]0;title\a\xe4\xb8\xad\n\n\x1b[1S\n");
  EXPECT_EQ(t.top(), 11);
}

}  // namespace
}  // namespace vt::terminal
