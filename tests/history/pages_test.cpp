// Session pages cut from a parsed session: the page bounds and cursor, the
// compact subagent history before a page, and the page arguments' reader; and
// pages read from a transcript's lines, which must be the whole read's pages.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "history/args.hpp"
#include "history/block_arena.hpp"
#include "history/frames.hpp"
#include "history/pages.hpp"
#include "history/session_read.hpp"
#include "support/temp_home.hpp"

namespace {

namespace rd = history::reader;
using ojson = dispatch::json;
using history::Message;

Message msg(std::string role, std::string text = "", std::optional<ojson> args = {}, std::optional<ojson> result = {}) {
  Message m;
  m.role = std::move(role);
  m.text = std::move(text);
  m.ts = "2026-01-01T00:00:00Z";
  m.model = "m-1";
  m.args = std::move(args);
  m.result = std::move(result);
  return m;
}

rd::LoadedSession loaded(std::vector<Message> messages) {
  for (std::size_t i = 0; i < messages.size(); ++i) messages[i].seq = static_cast<std::int64_t>(i + 1);
  rd::LoadedSession s;
  s.subagent_entries = rd::build_subagent_history(messages);
  s.messages = std::move(messages);
  return s;
}

std::vector<std::int64_t> seqs(const std::vector<Message>& messages) {
  std::vector<std::int64_t> out;
  for (auto& m : messages) out.push_back(m.seq);
  return out;
}

std::vector<std::int64_t> range(std::int64_t first, std::int64_t last) {
  std::vector<std::int64_t> out;
  for (auto s = first; s <= last; ++s) out.push_back(s);
  return out;
}

TEST(SessionPages, BoundsAndCursor) {
  std::vector<Message> many;
  for (int i = 0; i < 250; ++i) many.push_back(msg(i % 2 ? "assistant" : "user", "m" + std::to_string(i)));
  auto session = loaded(many);

  // The walk back from the newest page; seq is index + 1.
  auto first = rd::build_page(session, std::nullopt, std::nullopt);
  EXPECT_EQ(seqs(first.messages), range(151, 250));
  EXPECT_EQ(first.next_before, 151);
  auto second = rd::build_page(session, std::nullopt, first.next_before);
  EXPECT_EQ(seqs(second.messages), range(51, 150));
  EXPECT_EQ(second.next_before, 51);
  auto last = rd::build_page(session, std::nullopt, second.next_before);
  EXPECT_EQ(seqs(last.messages), range(1, 50));
  EXPECT_EQ(last.next_before, std::nullopt);
  EXPECT_TRUE(last.subagent_history.empty());

  struct Case {
    std::optional<std::uint64_t> limit;
    std::optional<std::int64_t> before;
    std::size_t count;
    std::optional<std::int64_t> first_seq, next;
  };
  const Case cases[] = {
      {0, std::nullopt, 1, 250, 250},              // 0 reads as 1
      {10'000, std::nullopt, 250, 1, std::nullopt},  // capped at 500
      {250, std::nullopt, 250, 1, std::nullopt},     // exactly limit: one page
      {249, std::nullopt, 249, 2, 2},
      {10, 1, 0, std::nullopt, std::nullopt},      // at the first seq
      {10, -7, 0, std::nullopt, std::nullopt},     // below it
      {10, 251, 10, 241, 241},                     // above every seq: the newest page
      {10, 5, 4, 1, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << (c.limit ? std::to_string(*c.limit) : "-") << " before "
                                    << (c.before ? std::to_string(*c.before) : "-"));
    auto page = rd::build_page(session, c.limit, c.before);
    EXPECT_EQ(page.messages.size(), c.count);
    if (c.first_seq) {
      EXPECT_EQ(page.messages.front().seq, *c.first_seq);
    }
    EXPECT_EQ(page.next_before, c.next);
  }

  ojson j = first;
  EXPECT_EQ(j.begin().key(), "messages");
  EXPECT_EQ(j.size(), 3u);
  EXPECT_TRUE(ojson(last)["nextBefore"].is_null());
}

TEST(SessionPages, SubagentHistoryOfTheFiveMessageExample) {
  auto session = loaded({msg("user", "A"), msg("tool", "Task \xC2\xB7 write tests", ojson{{"prompt", "p"}}),
                         msg("assistant", "B"), msg("tool", "Bash \xC2\xB7 ls"), msg("assistant", "C")});
  ASSERT_EQ(session.subagent_entries.size(), 3u);
  const std::vector<std::pair<std::size_t, std::string>> want = {{1, "user"}, {1, "tool"}, {2, "assistant"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(session.subagent_entries[i].anchor, want[i].first);
    EXPECT_EQ(session.subagent_entries[i].message.role, want[i].second);
  }
  // Markers carry only seq, role, an empty text and a null ts; the call keeps its text and args.
  EXPECT_EQ(ojson(session.subagent_entries[0].message).dump(), R"({"seq":1,"role":"user","text":"","ts":null})");
  EXPECT_EQ(ojson(session.subagent_entries[1].message).dump(),
            R"({"seq":2,"role":"tool","text":"Task · write tests","ts":null,"args":{"prompt":"p"}})");

  auto from3 = rd::build_page(session, 2, std::nullopt);
  EXPECT_EQ(seqs(from3.subagent_history), (std::vector<std::int64_t>{1, 2, 3}));
  auto from1 = rd::build_page(session, 4, std::nullopt);
  EXPECT_EQ(from1.messages.front().seq, 2);
  EXPECT_TRUE(from1.subagent_history.empty());
}

TEST(SessionPages, SubagentCallTests) {
  struct Case {
    std::string text;
    std::optional<ojson> args, result;
    bool todos;
    bool call;
  };
  const Case cases[] = {
      {"Spawn-Agent \xC2\xB7 reviewer", {}, {}, false, true},  // name spawn_agent
      {"  DELEGATE/x", {}, {}, false, true},
      {"Task\\sub", {}, {}, false, true},
      {"Run agent swarm now", {}, {}, false, true},  // phrase
      {"Edit SUBAGENT notes", {}, {}, false, true},
      {"Taskmaster", {}, {}, false, false},
      {"Bash \xC2\xB7 spawn agent", {}, {}, false, false},  // the phrase after the dot does not count
      {"Bash", ojson{{"op", nullptr}}, {}, false, true},
      {"Bash", ojson{{"cmd", "ls"}}, {}, false, false},
      {"Bash", {}, ojson{{"details", {{"progress", 1}}}}, false, true},
      {"Bash", {}, ojson{{"details", {{"op", "jobs"}}}}, false, true},
      {"Bash", {}, ojson{{"details", {{"op", "other"}}}}, false, false},
      {"Bash", {}, {}, true, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    Message m = msg("tool", c.text, c.args, c.result);
    if (c.todos) m.todos = ojson{{"items", ojson::array()}, {"replace", true}};
    EXPECT_EQ(rd::is_subagent_call(m), c.call);
    Message as_assistant = m;
    as_assistant.role = "assistant";
    EXPECT_FALSE(rd::is_subagent_call(as_assistant));
  }

  // The compact result: the details member alone, or true.
  auto with_details = rd::compact_history_message(
      msg("tool", "Bash", {}, ojson{{"details", {{"progress", 3}}}, {"output", "long"}}), true);
  EXPECT_EQ(ojson(*with_details.result).dump(), R"({"details":{"progress":3}})");
  auto without = rd::compact_history_message(msg("tool", "Task", {}, ojson{{"output", "x"}}), true);
  EXPECT_EQ(ojson(*without.result).dump(), "true");
  EXPECT_FALSE(rd::compact_history_message(msg("tool", "Task"), true).result);
  auto marker = rd::compact_history_message(msg("tool", "Task", ojson{{"a", 1}}), false);
  EXPECT_TRUE(marker.text.empty());
  EXPECT_FALSE(marker.args || marker.model || marker.ts);
}

TEST(SessionPages, UserMarkerBeforeAPage) {
  // user A, Task call, assistant B, user D, assistant E, assistant F.
  auto session = loaded({msg("user", "A"), msg("tool", "Task"), msg("assistant", "B"), msg("user", "D"),
                         msg("assistant", "E"), msg("assistant", "F")});
  // The page starts at index 5: D (index 3) is not followed by an entry before it.
  auto page = rd::build_page(session, 1, std::nullopt);
  EXPECT_EQ(seqs(page.subagent_history), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(page.subagent_history.back().role, "user");
  // Starting at index 3 the last user before it is A, which an entry follows: no marker.
  auto at3 = rd::build_page(session, 3, std::nullopt);
  EXPECT_EQ(seqs(at3.subagent_history), (std::vector<std::int64_t>{1, 2, 3}));
  // No subagent entries at all: no marker either.
  auto plain = loaded({msg("user", "A"), msg("assistant", "B"), msg("user", "C")});
  EXPECT_TRUE(rd::build_page(plain, 1, std::nullopt).subagent_history.empty());
}

TEST(SessionPages, ArgumentReaders) {
  namespace sj = util::strict_json;
  auto page = [](const std::string& text) {
    auto tree = sj::parse(text);
    EXPECT_TRUE(tree) << text;
    return history::read_load_session_page_args(*tree);
  };
  auto ok = page(R"({"engine":"claude","sessionId":"s","limit":10,"beforeSeq":-3,"other":1})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->limit, 10u);
  EXPECT_EQ(ok->before_seq, -3);
  auto arr = page(R"(["claude","s",null,42])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->session_id, "s");
  EXPECT_FALSE(arr->limit);
  EXPECT_EQ(arr->before_seq, 42);
  for (std::string bad : {R"({"engine":"claude","sessionId":"s","limit":-1})",
                          R"({"engine":"claude","sessionId":"s","limit":1.5})",
                          R"({"engine":"claude","sessionId":"s","beforeSeq":2.5})", R"({"engine":"claude"})",
                          R"(["claude","s",1,2,3])"}) {
    auto r = page(bad);
    EXPECT_FALSE(r) << bad;
  }
  EXPECT_NE(util::arg_record::message(page(R"({"engine":"claude","sessionId":"s","limit":-1})").error())
                .find("expected an unsigned 64-bit integer"),
            std::string::npos);

  auto search = [](const std::string& text) {
    auto tree = sj::parse(text);
    EXPECT_TRUE(tree) << text;
    return history::read_search_messages_args(*tree);
  };
  auto s = search(R"({"query":"ab","offset":20})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->offset, 20u);
  EXPECT_FALSE(s->limit);
  auto sa = search(R"(["ab",5,null])");
  ASSERT_TRUE(sa);
  EXPECT_EQ(sa->limit, 5u);
  EXPECT_FALSE(sa->offset);
  EXPECT_FALSE(search(R"(["ab",5])"));  // short arrays name the record, as every record's reader does
  EXPECT_FALSE(search(R"({"query":"ab","limit":4294967296})"));
}

}  // namespace

namespace {

// A transcript written again is parsed again; the session parsed from its
// earlier state is not kept beside the new one (a large transcript would be
// held twice while the new read runs), and a page of the new state comes back.
TEST(SessionPages, AnEarlierStateOfATranscriptLeavesTheCache) {
  testing_support::ScratchDir dir{"pages-cache"};
  const auto file = dir.path() / "t.jsonl";
  auto line = [](int i) {
    return ojson({{"type", "user"}, {"message", {{"role", "user"}, {"content", "message " + std::to_string(i)}}}})
               .dump() +
           "\n";
  };
  std::string text = line(1);
  testing_support::write_file(file, text);
  auto first = rd::load_session_cached("claude", file, {}, "");
  ASSERT_TRUE(first) << first.error();
  std::weak_ptr<const rd::LoadedSession> earlier = *first;
  first->reset();
  auto again = rd::load_session_cached("claude", file, {}, "");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->get(), earlier.lock().get());  // unchanged: from the cache
  again->reset();

  text += line(2);
  testing_support::write_file(file, text);
  auto grown = rd::load_session_cached("claude", file, {}, "");
  ASSERT_TRUE(grown) << grown.error();
  EXPECT_TRUE(earlier.expired());
  EXPECT_EQ(rd::build_page(**grown, std::nullopt, std::nullopt).messages.size(), 2u);
  // Another signature of the same file replaces it too.
  std::weak_ptr<const rd::LoadedSession> unsigned_state = *grown;
  grown->reset();
  auto signed_state = rd::load_session_cached("claude", file, {}, "sig");
  ASSERT_TRUE(signed_state) << signed_state.error();
  EXPECT_TRUE(unsigned_state.expired());
}

}  // namespace

namespace {

namespace fsys = std::filesystem;

// The transcript read whole, whose pages a streamed page must equal.
rd::LoadedSession whole_read(const std::string& engine, const fsys::path& file, const std::set<std::string>& accepted) {
  auto messages = history::read_session(engine, file, accepted);
  EXPECT_TRUE(messages) << messages.error();
  rd::LoadedSession whole;
  if (!messages) return whole;
  whole.subagent_entries = rd::build_subagent_history(*messages);
  whole.messages = std::move(*messages);
  return whole;
}

std::string whole_read_page(const std::string& engine, const fsys::path& file, const std::set<std::string>& accepted,
                            std::optional<std::uint64_t> limit, std::optional<std::int64_t> before) {
  return ojson(rd::build_page(whole_read(engine, file, accepted), limit, before)).dump();
}

std::string streamed_page(const std::string& engine, const fsys::path& file, const std::set<std::string>& accepted,
                          std::optional<std::uint64_t> limit, std::optional<std::int64_t> before) {
  auto page = rd::read_lines_page(engine, file, accepted, "", limit, before);
  EXPECT_TRUE(page) << page.error();
  if (!page) return {};
  std::string kept = ojson(*page).dump();
  // The command's answer takes the page's messages by moving them: the same bytes.
  EXPECT_EQ(rd::page_answer(std::move(*page)).dump(), kept);
  return kept;
}

// Every page from the newest back, then cursors that fall on no page start.
void expect_pages_match(const std::string& engine, const fsys::path& file, const std::set<std::string>& accepted,
                        std::uint64_t limit) {
  SCOPED_TRACE(testing::Message() << engine << " " << file.filename() << " limit " << limit);
  const auto whole = whole_read(engine, file, accepted);
  std::optional<std::int64_t> before;
  int pages = 0;
  do {
    SCOPED_TRACE(testing::Message() << "before " << (before ? std::to_string(*before) : "-"));
    auto want = rd::build_page(whole, limit, before);
    ASSERT_EQ(streamed_page(engine, file, accepted, limit, before), ojson(want).dump());
    before = want.next_before;
  } while (before && ++pages < 10'000);
  for (std::int64_t odd : {-1, 0, 1, 2, 5, 1'000'000}) {
    SCOPED_TRACE(testing::Message() << "before " << odd);
    EXPECT_EQ(streamed_page(engine, file, accepted, limit, odd), ojson(rd::build_page(whole, limit, odd)).dump());
  }
}

TEST(StreamedSessionPages, EveryEngineFixtureGivesTheWholeReadsPages) {
  const auto root = fsys::path(ORVANE_TEST_SOURCE_DIR) / "fixtures" / "history";
  int files = 0;
  for (std::string engine : {"claude", "codex", "kimi", "grok", "minimax", "omp", "pi", "qoder", "qoder-cn"}) {
    for (const auto& entry : fsys::directory_iterator(root / engine)) {
      if (entry.path().extension() != ".jsonl") continue;
      ++files;
      for (std::uint64_t limit : {1, 3, 100}) expect_pages_match(engine, entry.path(), {}, limit);
    }
  }
  EXPECT_GE(files, 12);
}

// A Claude session with what ties one record to others: local-command caveats
// the parser carries across lines, tool results written turns after their call,
// subagent and todo calls, accepted frames that empty a reply, images.
std::string claude_turns(int first, int count, const std::string& frame) {
  std::string out;
  auto line = [&out](const ojson& record) { out += record.dump() + "\n"; };
  auto ts = [](int i, int s) { return fmt::format("2026-02-01T{:02}:{:02}:{:02}.000Z", (i / 60) % 24, i % 60, s); };
  std::vector<std::string> pending;
  for (int i = first; i < first + count; ++i) {
    if (i % 9 == 0) {
      line({{"type", "user"}, {"isMeta", true},
            {"message", {{"role", "user"}, {"content", "<local-command-caveat>Caveat</local-command-caveat>"}}},
            {"timestamp", ts(i, 0)}});
      line({{"type", "user"},
            {"message", {{"role", "user"}, {"content", "<command-name>/model</command-name><command-args></command-args>"}}},
            {"timestamp", ts(i, 1)}});
    }
    ojson content = ojson::array({{{"type", "text"}, {"text", fmt::format("question {}", i)}}});
    if (i % 4 == 0)
      content.push_back({{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "QUJD"}}}});
    line({{"type", "user"}, {"message", {{"role", "user"}, {"content", content}}}, {"timestamp", ts(i, 2)}});
    std::string id = fmt::format("toolu_{}", i);
    ojson use = {{"type", "tool_use"}, {"id", id}};
    switch (i % 3) {
      case 0: use["name"] = "Task", use["input"] = {{"description", "look"}, {"prompt", fmt::format("p{}", i)}}; break;
      case 1:
        use["name"] = "TodoWrite";
        use["input"] = {{"todos", ojson::array({{{"content", "a"}, {"status", "pending"}, {"activeForm", "A"}}})}};
        break;
      default: use["name"] = "Read", use["input"] = {{"file_path", fmt::format("/f{}", i)}};
    }
    std::string said = i % 7 == 0 ? frame : i % 5 == 0 ? "answer " + frame + " kept" : fmt::format("answer {}", i);
    line({{"type", "assistant"},
          {"message",
           {{"role", "assistant"}, {"model", "m-1"},
            {"content", ojson::array({{{"type", "text"}, {"text", said}}, use})},
            {"usage", {{"input_tokens", i}, {"output_tokens", 2}}}}},
          {"timestamp", ts(i, 30)}});
    pending.push_back(id);
    // Results arrive two turns late, the last ones at the end.
    while (pending.size() > 2 || (i == first + count - 1 && !pending.empty())) {
      line({{"type", "user"},
            {"message",
             {{"role", "user"},
              {"content", ojson::array({{{"type", "tool_result"}, {"tool_use_id", pending.front()},
                                         {"content", "result of " + pending.front()}}})}}},
            {"timestamp", ts(i, 40)}});
      pending.erase(pending.begin());
    }
  }
  return out;
}

// Each record the index reads, in order, with where it lies.
std::vector<std::string> sourced_records(const std::string& engine, const fsys::path& file, std::uint64_t split_from) {
  std::vector<std::string> out;
  auto status = history::for_each_sourced_record(
      engine, file, {},
      [&](history::extract::ExtractedMessage&& r, const history::RecordSource& at) {
        ojson m = {{"role", r.role},     {"text", r.text},   {"ts", r.ts ? ojson(*r.ts) : ojson()},
                   {"images", r.images.size()}, {"call", r.call_id ? ojson(*r.call_id) : ojson()},
                   {"args", r.args ? *r.args : ojson("-")},   {"result", r.result ? *r.result : ojson("-")},
                   {"todos", r.todos ? *r.todos : ojson("-")}, {"usage", r.usage ? *r.usage : ojson("-")},
                   {"at", {at.offset, at.length, at.index, at.carried}}};
        out.push_back(m.dump());
      },
      {}, split_from);
  EXPECT_TRUE(status) << status.error();
  return out;
}

// A large transcript is read in pieces by two threads at once; the records
// and their sources are those of one read, also where a piece begins with a
// local-command caveat pending (the piece is read again after those before it).
TEST(StreamedSessionPages, TwoRangesGiveTheRecordsOfOneRead) {
  const auto root = fsys::path(ORVANE_TEST_SOURCE_DIR) / "fixtures" / "history";
  for (std::string engine : {"claude", "codex", "pi", "qoder"})
    for (const auto& entry : fsys::directory_iterator(root / engine)) {
      if (entry.path().extension() != ".jsonl") continue;
      SCOPED_TRACE(entry.path());
      EXPECT_EQ(sourced_records(engine, entry.path(), 0), sourced_records(engine, entry.path(), UINT64_MAX));
    }

  testing_support::ScratchDir dir{"two-ranges"};
  const std::string frame = R"(<PALLIX_INTERNAL_plan>{"step":1}</PALLIX_INTERNAL_plan>)";
  // The second range's records reach the sink in batches while it is read:
  // many batches of them, and their order across each batch's edge.
  const auto many = dir.path() / "many.jsonl";
  testing_support::write_file(many, claude_turns(0, 1200, frame));
  auto whole = sourced_records("claude", many, UINT64_MAX);
  ASSERT_GT(whole.size(), 3000u);
  EXPECT_EQ(sourced_records("claude", many, 0), whole);
  const std::string caveat =
      ojson({{"type", "user"}, {"isMeta", true},
             {"message", {{"role", "user"}, {"content", "<local-command-caveat>Caveat</local-command-caveat>"}}}})
          .dump() + "\n";
  const std::string command =
      ojson({{"type", "user"},
             {"message",
              {{"role", "user"},
               {"content",
                "<command-name>/clear</command-name><command-message>clear</command-message><command-args></command-args>"}}}})
          .dump() + "\n";
  auto filler = [](std::size_t n) {
    return ojson({{"type", "user"}, {"message", {{"role", "user"}, {"content", std::string(n, 'w')}}}}).dump() + "\n";
  };
  const std::string head = claude_turns(0, 20, frame), tail = claude_turns(20, 12, frame);
  const std::size_t overhead = filler(0).size();
  // The middle byte falls inside the caveat line (`at` bytes into it), or
  // inside the command line after it: the first range ends with the caveat
  // pending either way.
  for (std::size_t at : {std::size_t(1), caveat.size() / 2, caveat.size() + command.size() / 2}) {
    SCOPED_TRACE(at);
    // Total size 2 * (head + at): the middle byte is `at` bytes past the head.
    std::size_t rest = 2 * (head.size() + at) - head.size() - caveat.size() - command.size() - tail.size();
    ASSERT_GT(rest, overhead);
    const auto file = dir.path() / fmt::format("caveat-{}.jsonl", at);
    testing_support::write_file(file, head + caveat + command + tail + filler(rest - overhead));
    ASSERT_EQ(fsys::file_size(file), 2 * (head.size() + at));
    auto one = sourced_records("claude", file, UINT64_MAX);
    EXPECT_EQ(sourced_records("claude", file, 0), one);
    // The caveat is carried: the command line gives no record.
    const std::uint64_t command_at = head.size() + caveat.size();
    EXPECT_TRUE(std::none_of(one.begin(), one.end(),
                             [&](const std::string& r) { return ojson::parse(r)["at"][0] == command_at; }));
  }
  // Most of the transcript is read with a caveat pending (an assistant reply
  // and a command line leave it so), so that most pieces begin inside such a
  // stretch, some of them one after another; one line spans several pieces.
  std::string pending;
  for (int i = 0; i < 60; ++i) {
    pending += claude_turns(i, 1, frame) + caveat;
    pending += ojson({{"type", "assistant"},
                      {"message", {{"role", "assistant"}, {"content", ojson::array({{{"type", "text"}, {"text", std::string(3000, 'a')}}})}}}})
                   .dump() + "\n";
    pending += command;
    if (i == 30) pending += filler(60'000);
  }
  const auto stretches = dir.path() / "pending.jsonl";
  testing_support::write_file(stretches, pending);
  auto one = sourced_records("claude", stretches, UINT64_MAX);
  EXPECT_EQ(sourced_records("claude", stretches, 0), one);
}

// Odd lines read in pieces as in one read: long ones (an image, a long
// text), non-ASCII text, a damaged line, blank and CRLF lines, and a last line
// without its newline, each where a piece may begin or end.
TEST(StreamedSessionPages, OddLinesReadInPiecesAsInOneRead) {
  testing_support::ScratchDir dir{"odd-pieces"};
  const std::string frame = "x";
  std::string text;
  for (int i = 0; i < 160; ++i) {
    text += claude_turns(i, 1, frame);
    switch (i % 8) {
      case 0:
        text += ojson({{"type", "user"},
                       {"message", {{"role", "user"},
                                    {"content", ojson::array({{{"type", "image"},
                                                               {"source", {{"type", "base64"}, {"data", std::string(9000 + i, 'Q')}}}}})}}}})
                    .dump() + "\n";
        break;
      case 1:
        text += ojson({{"type", "assistant"},
                       {"message", {{"role", "assistant"},
                                    {"content", ojson::array({{{"type", "text"}, {"text", "\u041f\u0440\u0438\u0432\u0435\u0442 \u4e16\u754c \U0001F600 " + std::to_string(i)}}})}}}})
                    .dump() + "\n";
        break;
      case 2: text += R"({"type":"user","message":{"role":"user","content":"cut short)" "\n"; break;
      case 3: text += "\n\r\n"; break;
      case 4:
        text += ojson({{"type", "user"}, {"message", {{"role", "user"}, {"content", std::string(20'000, 'w') + "\u00e9"}}}}).dump() + "\r\n";
        break;
      case 5: text += "\xff\xfe{\"type\":\"user\"}\n"; break;
      default: break;
    }
  }
  text += ojson({{"type", "user"}, {"message", {{"role", "user"}, {"content", "the last, no newline \u00fc"}}}}).dump();
  const auto file = dir.path() / "odd.jsonl";
  testing_support::write_file(file, text);
  auto one = sourced_records("claude", file, UINT64_MAX);
  ASSERT_GT(one.size(), 400u);
  // The pieces fall differently with each read: several reads.
  for (int round = 0; round < 4; ++round) EXPECT_EQ(sourced_records("claude", file, 0), one) << round;
  for (std::uint64_t limit : {30, 500}) expect_pages_match("claude", file, {}, limit);
}

// The two reading threads are held to CPUs of their own for the read: the
// caller (which sinks every record) to one, and its own set back once done.
TEST(StreamedSessionPages, TheReadsCallerGetsItsCpusBack) {
  testing_support::ScratchDir dir{"read-cpus"};
  const auto file = dir.path() / "many.jsonl";
  testing_support::write_file(file, claude_turns(0, 200, "x"));
  cpu_set_t before, after;
  ASSERT_EQ(::pthread_getaffinity_np(::pthread_self(), sizeof before, &before), 0);
  int most_during = 0;
  std::size_t records = 0;
  auto status = history::for_each_sourced_record(
      "claude", file, {},
      [&](history::extract::ExtractedMessage&&, const history::RecordSource&) {
        cpu_set_t during;
        if (::pthread_getaffinity_np(::pthread_self(), sizeof during, &during) == 0)
          most_during = std::max(most_during, CPU_COUNT(&during));
        ++records;
      },
      {}, 0);
  ASSERT_TRUE(status) << status.error();
  EXPECT_GT(records, 400u);
  ASSERT_EQ(::pthread_getaffinity_np(::pthread_self(), sizeof after, &after), 0);
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
  if (CPU_COUNT(&before) > 1) {
    EXPECT_EQ(most_during, 1);
  }
}

// Long lines whose images the index reads cut out: a message that is only an
// image is one of the page's messages or none exactly as in the whole read.
TEST(StreamedSessionPages, LongImageLinesGiveTheWholeReadsPages) {
  testing_support::ScratchDir dir{"image-pages"};
  const auto file = dir.path() / "s.jsonl";
  std::string text;
  const std::string data(5000, 'Q');
  for (int i = 0; i < 30; ++i) {
    ojson image = {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", i % 5 == 4 ? "" : data}}}};
    ojson content = ojson::array({image});
    if (i % 3 == 0) content.push_back({{"type", "text"}, {"text", fmt::format("words \"{}\" \\", i)}});
    if (i % 7 == 0) content.push_back({{"type", "image"}, {"source", {{"data", data + "\\\"" + data}}}});
    text += ojson({{"type", i % 2 ? "assistant" : "user"}, {"message", {{"role", i % 2 ? "assistant" : "user"}, {"content", content}}}}).dump() + "\n";
  }
  testing_support::write_file(file, text);
  for (std::uint64_t limit : {1, 4, 100}) expect_pages_match("claude", file, {}, limit);
}

TEST(StreamedSessionPages, LinkedRecordsAndAnAppendBetweenTwoPages) {
  testing_support::ScratchDir dir{"streamed-pages"};
  const auto file = dir.path() / "s.jsonl";
  const std::string frame = R"(<PALLIX_INTERNAL_plan>{"step":1}</PALLIX_INTERNAL_plan>)";
  auto hash = history::extract::accepted_frame_hash(frame);
  ASSERT_TRUE(hash);
  std::string text = claude_turns(0, 60, frame);
  testing_support::write_file(file, text);
  for (const std::set<std::string>& accepted : {std::set<std::string>{}, std::set<std::string>{*hash}})
    for (std::uint64_t limit : {1, 7, 40, 500}) expect_pages_match("claude", file, accepted, limit);

  // The first page read, the transcript grows, the next page is of the grown file.
  auto first = rd::read_lines_page("claude", file, {}, "", 25, std::nullopt);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->next_before);
  text += claude_turns(60, 30, frame);
  testing_support::write_file(file, text);
  EXPECT_EQ(streamed_page("claude", file, {}, 25, first->next_before),
            whole_read_page("claude", file, {}, 25, first->next_before));
  EXPECT_EQ(streamed_page("claude", file, {}, 25, std::nullopt), whole_read_page("claude", file, {}, 25, std::nullopt));

  // Past the size from which a page is read by lines, the command's own read
  // gives the same pages.
  std::string image_turn =
      ojson({{"type", "user"},
             {"message",
              {{"role", "user"},
               {"content", ojson::array({{{"type", "image"},
                                          {"source", {{"type", "base64"}, {"media_type", "image/png"},
                                                      {"data", std::string(rd::lines_page_from_bytes, 'Q')}}}}})}}}})
          .dump() +
      "\n";
  const auto large = dir.path() / "large.jsonl";
  testing_support::write_file(large, claude_turns(0, 20, frame) + image_turn + claude_turns(20, 20, frame));
  for (std::optional<std::int64_t> before : {std::optional<std::int64_t>(), std::optional<std::int64_t>(30)}) {
    auto page = rd::read_file_page("claude", large, {}, "", 10, before);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(ojson(*page).dump(), whole_read_page("claude", large, {}, 10, before));
  }

  // Rewritten under the same stamp so that its lines no longer parse: the
  // page is the whole read of what the file holds now.
  auto stamp = fsys::last_write_time(file);
  std::string shifted = "  " + text.substr(0, text.size() - 2);
  testing_support::write_file(file, shifted);
  fsys::last_write_time(file, stamp);
  EXPECT_EQ(streamed_page("claude", file, {}, 25, std::nullopt), whole_read_page("claude", file, {}, 25, std::nullopt));
}

}  // namespace

namespace {

// The index's arena crosses from heap blocks to huge mapped ones after a
// megabyte; what a container holds must survive both, and the crossing, and
// a rewound arena hands out the same blocks again.
TEST(StreamedSessionPages, ArenaKeepsWhatItHoldsAcrossItsBlocks) {
  struct Wide {
    alignas(64) std::uint64_t n;
    std::string label;
  };
  std::deque<Wide, history::ArenaAllocator<Wide>> held;
  const std::uint64_t count = 60'000;  // about 7 MiB
  for (std::uint64_t i = 0; i < count; ++i) held.push_back({i, i % 97 == 0 ? std::string(40, 'a') : "x"});
  for (std::uint64_t i = 0; i < count; ++i) {
    ASSERT_EQ(held[i].n, i);
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(&held[i]) % 64, 0u);
    ASSERT_EQ(held[i].label.size(), i % 97 == 0 ? 40u : 1u);
  }
  // One piece larger than a huge block, once the heap blocks are spent.
  history::BlockArena arena;
  void* first = arena.allocate(1000, 8);
  for (int i = 1; i < 1100; ++i) *static_cast<char*>(arena.allocate(1000, 8)) = 'c';
  auto* big = static_cast<char*>(arena.allocate(5u << 20, 16));
  std::fill(big, big + (5u << 20), 'b');
  for (int i = 0; i < 1000; ++i) *static_cast<char*>(arena.allocate(1000, 8)) = 'c';
  EXPECT_EQ(std::count(big, big + (5u << 20), 'b'), 5 << 20);
  // Rewound, it hands its blocks out again from the first, in order, passing
  // over one too small for a piece, and grows past them as before.
  const std::size_t held_bytes = arena.held_bytes();
  arena.rewind();
  EXPECT_EQ(arena.allocate(1000, 8), first);
  auto* again = static_cast<char*>(arena.allocate(5u << 20, 16));
  EXPECT_EQ(again, big);
  EXPECT_EQ(std::count(again, again + (5u << 20), 'b'), 5 << 20);
  std::fill(again, again + (5u << 20), 'd');
  auto* beyond = static_cast<char*>(arena.allocate(9u << 20, 64));
  std::fill(beyond, beyond + (9u << 20), 'e');
  EXPECT_GT(arena.held_bytes(), held_bytes);
  EXPECT_EQ(std::count(again, again + (5u << 20), 'd'), 5 << 20);
  // Its pages given back while it waits rewound, it hands out the same blocks
  // again, and what they held reads as never written; the heap blocks take
  // what is written again.
  arena.rewind();
  arena.release_pages();
  auto* reused = static_cast<char*>(arena.allocate(1000, 8));
  EXPECT_EQ(reused, first);
  std::fill(reused, reused + 1000, 'g');
  EXPECT_EQ(std::count(reused, reused + 1000, 'g'), 1000);
  auto* released = static_cast<char*>(arena.allocate(5u << 20, 16));
  EXPECT_EQ(released, big);
  EXPECT_EQ(std::count(released, released + (5u << 20), '\0'), 5 << 20);
  std::fill(released, released + (5u << 20), 'f');
  EXPECT_EQ(std::count(released, released + (5u << 20), 'f'), 5 << 20);
  // A copy and a move share the one arena; the last owner frees it.
  auto copy = held;
  decltype(held) moved = std::move(held);
  EXPECT_EQ(copy.back().n, count - 1);
  EXPECT_EQ(moved.back().n, count - 1);
}

}  // namespace
