// Timestamps, database locators, file stamps and the user-text cleanup.
#include <sys/stat.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "history/helpers.hpp"
#include "history/text_cleanup.hpp"
#include "support/temp_home.hpp"

namespace {

using history::clean_user_text;
using history::is_injected_context;
using history::parse_ts_ms;
using history::slash_command_text;
using history::truncate_chars;

constexpr std::int64_t march5 = 1'709'634'030'000;  // 2024-03-05T10:20:30Z

// An empty optional means that the text must be refused, which keeps a failure apart from a real
// time of 0.
TEST(ParseTsMs, Table) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> ms;
  };
  // The limit in numbers: 9999999999 is taken as seconds and multiplied by 1000, while 10000000000
  // is already milliseconds and stays as it is. For ISO texts the offset is subtracted, so
  // 18:20:30+08:00 and 04:50:30-0530 both give 10:20:30 UTC. A text without an offset counts as
  // UTC, fractions of a second are dropped, and a fourth date part such as "-99" is ignored.
  const Case cases[] = {
      // Integer texts: seconds below 10^10 in magnitude, else milliseconds.
      {"1700000000", 1'700'000'000'000},
      {"1700000000000", 1'700'000'000'000},
      {"-5", -5000},
      {"+42", 42000},
      {"9999999999", 9'999'999'999'000},
      {"-9999999999", -9'999'999'999'000},
      {"10000000000", 10'000'000'000},
      {"  1700000000 \n", 1'700'000'000'000},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      // ISO texts.
      {"2024-03-05T10:20:30Z", march5},
      {"2024-03-05T10:20:30.987Z", march5},
      {"2024-03-05T18:20:30+08:00", march5},
      {"2024-03-05T05:20:30-05:00", march5},
      {"2024-03-05T15:50:30+0530", march5},
      {"2024-03-05T04:50:30-0530", march5},
      {"2024-03-05T15:20:30+05", march5},
      {"2024-03-05T10:20:30", march5},
      {"2024-03-05T10:20", 1'709'634'000'000},
      {"2024-03-05-99T10:20:30Z", march5},
      {"1969-12-31T23:59:59Z", -1000},
      {"0000-03-01T00:00:00Z", -62'162'035'200'000},
      {"2024-03-05T10", std::nullopt},
      {"2024-03-05", std::nullopt},
      {"2024-03-05 10:20:30", std::nullopt},
      {"2024-03-xxT10:20:30Z", std::nullopt},
      {"2024-03-05T10:20:3x", std::nullopt},
      {"2024-03-05T10:20:30+ab:00", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      // Fields are not range-checked; arithmetic that does not fit answers nothing.
      {"99999999999999-01-01T00:00:00Z", std::nullopt},
      {"2024-03-05T100000000000000000:00Z", std::nullopt},
      {"2024-03-05T10:20:30+9999999999999999:00", std::nullopt},
      {"2024-03-05T10:20:30-9223372036854775808", std::nullopt},
      {"-9223372036854775808-01-01T00:00:00Z", std::nullopt},
      {"2024-9223372036854775807-01T00:00:00Z", std::nullopt},
      {"2024-01-9223372036854775807T00:00:00Z", std::nullopt},
      {"2024-03-05T00:00:9223372036854775807Z", std::nullopt},
  };
  // The quotes in the message make leading and trailing white space visible.
  for (const auto& c : cases) EXPECT_EQ(parse_ts_ms(c.text), c.ms) << "\"" << c.text << "\"";
  // The overload for optional texts passes a missing text on as a missing time and otherwise reads
  // as above: "5" is five seconds, so 5000.
  EXPECT_EQ(parse_ts_ms(std::optional<std::string>()), std::nullopt);
  EXPECT_EQ(parse_ts_ms(std::optional<std::string>("5")), 5000);
}

// The usual form is read by place; a space around it takes the general
// reading instead, which must give the same value for every field's digits
// (out of range ones included) and every ending the usual form allows.
TEST(ParseTsMs, TheUsualFormReadsAsTheGeneralReadingDoes) {
  // The fixed seed gives the same texts in every run, so a failure can be repeated.
  std::mt19937 random(20260105);
  // Digits are drawn freely, so months, days, hours and the rest run from 00 to 99, far outside
  // the calendar.
  auto digits = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += char('0' + random() % 10);
    return out;
  };
  // The order matters: the first five endings must give a value, as checked below by index. For
  // the other six the two readings only have to agree, be it on a value or on none. A new ending
  // that must parse belongs in front, with the 5 raised.
  const std::string endings[] = {"", "Z", ".9", ".987Z", ".123456789Z", ".Z", ".", ".9x9Z", "+00:00", "-0530", "z"};
  for (int i = 0; i < 4000; ++i) {
    std::string t = digits(4) + "-" + digits(2) + "-" + digits(2) + "T" + digits(2) + ":" + digits(2) + ":" + digits(2) +
                    endings[i % std::size(endings)];
    auto general = parse_ts_ms(" " + t + " ");
    EXPECT_EQ(parse_ts_ms(t), general) << "\"" << t << "\"";
    // Without this check the test would also pass if both readings refused everything.
    if (i % std::size(endings) < 5) {
      EXPECT_TRUE(general.has_value()) << "\"" << t << "\"";
    }
  }
  EXPECT_EQ(parse_ts_ms("2024-03-05T10:20:30.987Z"), march5);
  EXPECT_EQ(parse_ts_ms("2024-03-05T10:20:30.987"), march5);
  EXPECT_EQ(parse_ts_ms("2024-00-00T99:99:99Z"), parse_ts_ms(" 2024-00-00T99:99:99Z"));
}

TEST(SplitDbPath, Table) {
  struct Case {
    std::string path;
    std::optional<std::pair<std::string, std::string>> parts;
  };
  // The split is at the first 0x1f byte, so later ones belong to the second part. Both parts must
  // be non-empty, and a path with the byte 0xff, which cannot occur in UTF-8, is refused. Some
  // literals are broken after \x1f because a following "b" or "c" would be read as another hex
  // digit.
  const Case cases[] = {
      {"/data/opencode.db\x1fses_1", std::pair{"/data/opencode.db", "ses_1"}},
      {"/a\x1f" "b\x1f" "c", std::pair{"/a", "b\x1f" "c"}},
      {"\x1fses_1", std::nullopt},
      {"/data/opencode.db\x1f", std::nullopt},
      {"/data/transcript.jsonl", std::nullopt},
      {"/data/\xff.db\x1fses_1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = history::split_db_path(c.path);
    // Fatal, so that c.parts is known to hold a value before it is dereferenced.
    ASSERT_EQ(got.has_value(), c.parts.has_value()) << c.path;
    if (got) {
      EXPECT_EQ(got->first, c.parts->first);
      EXPECT_EQ(got->second, c.parts->second);
    }
  }
}

TEST(FileStamp, FilesLocatorsAndOldDates) {
  testing_support::ScratchDir dir("stamp");
  auto file = dir / "t.jsonl";
  testing_support::write_file(file, "12345");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  auto stamp = history::file_stamp(file);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->size, 5u);
  // Nanoseconds are cut to whole milliseconds, not rounded: 999,999 ns add 0.
  EXPECT_EQ(stamp->mtime_ms, st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1'000'000);

  // A session kept inside a database file is stamped with the database file.
  auto db = dir / "opencode.db";
  // The content is no real database, so the stamp must come from the file alone, without opening
  // it or looking up the session. The size differs from the 5 bytes of the first file, so the two
  // cannot be mixed up.
  testing_support::write_file(db, std::string(4096, 'x'));
  auto by_locator = history::file_stamp(db.string() + "\x1f" + "ses_1");
  ASSERT_TRUE(by_locator);
  EXPECT_EQ(by_locator->size, 4096u);
  EXPECT_EQ(by_locator, history::file_stamp(db));

  // Links are followed.
  auto link = dir / "link.jsonl";
  std::filesystem::create_symlink(file, link);
  // A stamp of the link itself would show the length of its target path as the size.
  EXPECT_EQ(history::file_stamp(link), stamp);

  EXPECT_EQ(history::file_stamp(dir / "missing.jsonl"), std::nullopt);
  EXPECT_EQ(history::file_stamp(dir.path().string() + "/missing.db\x1fses"), std::nullopt);

  // The file exists and can be read, so its time before 1970 is the only reason for the missing
  // stamp.
  auto old = dir / "old.jsonl";
  testing_support::write_file(old, "x");
  ASSERT_EQ(std::system(("touch -d 1960-01-01 '" + old.string() + "'").c_str()), 0);
  EXPECT_EQ(history::file_stamp(old), std::nullopt);
}

TEST(TextCleanup, CleanUserText) {
  struct Case {
    std::string text;
    std::string cleaned;
  };
  // Heading, blank line and closed block together form one unit, which the cases put in front of
  // the user's words, even twice.
  const std::string agents =
      "# AGENTS.md instructions for /home/u/project\n\n<INSTRUCTIONS>\nbe brief\n</INSTRUCTIONS>\n";
  // A slash command wins and becomes name plus arguments, "/review src", with blank arguments
  // dropped. Otherwise closed context blocks are removed from the front, one after another and in
  // varying order; a block that is never closed, or that follows the user's words, stays. The
  // AGENTS.md heading goes only together with its block. If there is a user_query, its content
  // replaces all the text around it, and an unclosed one runs to the end. Trimming includes
  // Unicode spaces such as U+3000 and U+00A0.
  const Case cases[] = {
      {"<command-message>review</command-message>\n<command-name>/review</command-name>\n"
       "<command-args>src</command-args>",
       "/review src"},
      {"<command-message>review</command-message><command-name>/review</command-name><command-args> "
       "</command-args>",
       "/review"},
      {"  <command-message>review</command-message><command-name>/review</command-name>", "/review"},
      // A name without "/" is no slash command: the other rules apply (nothing to remove here).
      {"<command-message>m</command-message><command-name>review</command-name>",
       "<command-message>m</command-message><command-name>review</command-name>"},
      {agents + "fix the bug", "fix the bug"},
      {"# AGENTS.md instructions for /p\n\nplain words", "# AGENTS.md instructions for /p\n\nplain words"},
      {"# AGENTS.md instructions\n<INSTRUCTIONS>x</INSTRUCTIONS> words", "words"},
      {"<environment_context>cwd</environment_context>\n<user_instructions>u</user_instructions>\nwords",
       "words"},
      {"<user_instructions>u</user_instructions><environment_context>cwd</environment_context>words", "words"},
      {agents + "<environment_context>e</environment_context>" + agents + "twice", "twice"},
      {"<skill>s</skill><recommended_plugins>p</recommended_plugins><agents-instructions>a</agents-instructions>w",
       "w"},
      {"<INSTRUCTIONS>never closed\nwords", "<INSTRUCTIONS>never closed\nwords"},
      {"words <environment_context>e</environment_context>", "words <environment_context>e</environment_context>"},
      {"<image_files>\n/tmp/a.png\n</image_files>\n<user_query>the question</user_query> tail", "the question"},
      {"<user_query>unclosed question", "unclosed question"},
      {"<user_query>q</user_query><image_files>i</image_files>", "q"},
      {"", ""},
      {" \t\n\u3000", ""},
      {"\u00a0 hello \u2003", "hello"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_user_text(c.text), c.cleaned) << c.text;
}

TEST(TextCleanup, InjectedContextSlashCommandsAndTruncation) {
  EXPECT_TRUE(is_injected_context(" \n<system-reminder>x</system-reminder>"));
  // The opening tag at the start is enough; no closing tag is needed. A tag that is itself cut
  // short, as in the last of these checks, does not count.
  EXPECT_TRUE(is_injected_context("<workspace_path>/p"));
  EXPECT_TRUE(is_injected_context("<user_info>"));
  EXPECT_FALSE(is_injected_context("words <system-reminder>x</system-reminder>"));
  EXPECT_FALSE(is_injected_context("<system-remind"));

  EXPECT_EQ(slash_command_text("<command-name>/x</command-name>"), std::nullopt);  // no command-message
  // The name must be closed, whereas an empty command-message, as on the next line, is enough for
  // a command.
  EXPECT_EQ(slash_command_text("<command-message>m</command-message><command-name>/x"), std::nullopt);
  EXPECT_EQ(slash_command_text("<command-message></command-message><command-name> /x </command-name>"), "/x");
  // A tag with blank content gives an empty text, which is not the same as no tag at all.
  EXPECT_EQ(history::tag_inner_text("<a>  </a>", "a"), std::optional<std::string_view>(""));
  EXPECT_EQ(history::strip_leading_block("  <a>x</a>  rest", "a"), "rest");
  // The unclosed block stays, but the white space before it is still trimmed.
  EXPECT_EQ(history::strip_leading_block("  <a>x", "a"), "<a>x");

  std::string s79(79, 'x');
  // Trimming comes before counting: the 83 characters shrink to 79, which fit into 80, so nothing
  // is cut.
  EXPECT_EQ(truncate_chars("  " + s79 + "  ", 80), s79);
  std::string s200;
  // Each letter takes two bytes in UTF-8, so a limit counted in bytes would keep only 40 of them
  // instead of 80.
  for (int i = 0; i < 200; ++i) s200 += "é";
  std::string first80;
  for (int i = 0; i < 80; ++i) first80 += "é";
  EXPECT_EQ(truncate_chars(s200, 80), first80);
  // The emoji has four bytes but counts as one character and must not be split.
  EXPECT_EQ(truncate_chars("ab😀cd", 3), "ab😀");
  EXPECT_EQ(truncate_chars("   ", 5), "");
}

}  // namespace
