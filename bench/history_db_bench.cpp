// Sessions kept in databases, warm cache, side by side in one run:
// - OpenCode: read_session and summarize_session of one session of 4,096
//   messages and 20,000 parts, from opencode.db and from the storage files,
//   beside `cat` of the same storage files (MB/s over the JSON documents'
//   bytes, the ratio to cat, each reader's peak RSS in a child of its own);
// - Antigravity: summaries of 500 conversations sharing a 20 MB
//   history.jsonl, with the kept prompt log and with the log parsed again for
//   every conversation.
#include <sqlite3.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "child_run.hpp"
#include "history/agents/agy/conversation.hpp"
#include "history/session_read.hpp"
#include "platform/env.hpp"
#include "common.hpp"

namespace {

namespace fs = std::filesystem;
using bench_support::in_child;
using bench_support::shell;
using nlohmann::json;

// Made on the first call and named after the process id, so two runs at once keep apart.
fs::path bench_dir() {
  static fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("orvane-history-db-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    // atexit takes a plain function pointer, so the handler captures nothing and builds the path
    // again from the process id. In a forked child that id differs, so the handler would name
    // another folder and leave the parent's data in place.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("orvane-history-db-bench-" + std::to_string(::getpid())), ec);
    });
    return d;
  }();
  return dir;
}

using bench_common::code_text;

// Runs the statements in order up to the first that fails. A failure is printed and the benchmark
// carries on; the message comes from SQLite's allocator, hence sqlite3_free.
void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", err ? err : "?");
    sqlite3_free(err);
  }
}

// --- OpenCode ---------------------------------------------------------------

constexpr int oc_messages = 4096;
constexpr int oc_parts = 20000;

struct OpencodeData {
  fs::path db, session_file, storage;
  double mb = 0;  // the JSON documents' bytes
};

const OpencodeData& opencode_data() {
  static OpencodeData d = [] {
    OpencodeData d;
    fs::path dir = bench_dir() / "opencode";
    d.storage = dir / "storage";
    d.db = dir / "opencode.db";
    d.session_file = d.storage / "session" / "proj" / "ses_bench.json";
    fs::create_directories(d.session_file.parent_path());
    std::ofstream(d.session_file) << R"({"id":"ses_bench"})";
    sqlite3* db = nullptr;
    sqlite3_open(d.db.c_str(), &db);
    // The BEGIN left open here puts all 24,096 inserts in one transaction, ended by the COMMIT
    // below; without it each insert would be committed by itself.
    exec(db, "CREATE TABLE message(id TEXT PRIMARY KEY, session_id TEXT NOT NULL, time_created INTEGER, "
             "time_updated INTEGER, data TEXT NOT NULL);"
             "CREATE INDEX message_session ON message(session_id, time_created, id);"
             "CREATE TABLE part(id TEXT PRIMARY KEY, message_id TEXT NOT NULL, session_id TEXT NOT NULL, "
             "time_created INTEGER, time_updated INTEGER, data TEXT NOT NULL);"
             "CREATE INDEX part_message ON part(message_id, id);"
             "BEGIN;");
    sqlite3_stmt *msg = nullptr, *part = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO message VALUES(?1,'ses_bench',?2,?2,?3)", -1, &msg, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO part VALUES(?1,?2,'ses_bench',?3,?3,?4)", -1, &part, nullptr);
    // Serves both statements by counting the parameter index up: a message binds id, time and data
    // as 1 to 3, while a part puts its owner at 2 and moves the rest to 3 and 4. The reset is
    // needed before the statement can be bound again.
    auto put = [&](sqlite3_stmt* s, const std::string& id, const std::string& owner, std::int64_t t, const std::string& data) {
      int i = 1;
      sqlite3_bind_text(s, i++, id.c_str(), -1, SQLITE_TRANSIENT);
      if (s == part) sqlite3_bind_text(s, i++, owner.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(s, i++, t);
      sqlite3_bind_text(s, i++, data.c_str(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
      sqlite3_step(s);
      sqlite3_reset(s);
    };
    std::size_t bytes = 0;
    auto file = [&](const fs::path& path, const std::string& data) {
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << data;
      bytes += data.size();
    };
    int parts_left = oc_parts;
    for (int m = 0; m < oc_messages; ++m) {
      bool user = m % 2 == 0;
      std::int64_t t = 1767800000000 + m * 1000;
      char id[32];
      std::snprintf(id, sizeof id, "msg_%06d", m);
      json doc = {{"id", id}, {"sessionID", "ses_bench"}, {"role", user ? "user" : "assistant"},
                  {"time", {{"created", t}, {"completed", t + 900}}}, {"modelID", "gpt-x"}};
      put(msg, id, "", t, doc.dump());
      file(d.storage / "message" / "ses_bench" / (std::string(id) + ".json"), doc.dump());
      std::vector<json> parts;
      if (user) {
        parts.push_back({{"type", "text"}, {"text", "Please fix issue " + std::to_string(m)}});
      } else {
        parts.push_back({{"type", "reasoning"}, {"text", code_text(600, m)}, {"time", {{"start", t + 10}}}});
        for (int k = 0; k < 3; ++k) {
          parts.push_back({{"type", "text"}, {"text", "Looking at step " + std::to_string(k) + "."}});
          parts.push_back({{"type", "tool"}, {"tool", "read"}, {"callID", "c" + std::to_string(m * 10 + k)},
                           {"state", {{"status", "completed"}, {"input", {{"filePath", "/w/src/m" + std::to_string(k) + ".rs"}}},
                                      {"output", code_text(6000, m + k)}}},
                           {"time", {{"start", t + 100 + k}}}});
        }
        parts.push_back({{"type", "text"}, {"text", "Done with this one."}});
        parts.push_back({{"type", "step-finish"}, {"tokens", {{"input", 1200}, {"output", 90}, {"reasoning", 10}, {"cache", {{"read", 3000}, {"write", 0}}}}}});
      }
      // Spread exactly oc_parts parts over the messages.
      int remaining_messages = oc_messages - m;
      // A user message has 1 part and an assistant message 9, which would give 2,048 * 10 =
      // 20,480, above the total. The cap therefore holds back one part for each later message. At
      // m = 3975 there are 129 parts left and 120 later messages, so 129 - 120 = 9 still fit; from
      // m = 3976 on, 120 parts remain for 120 messages and each gets one.
      int want = std::max(1, std::min<int>(static_cast<int>(parts.size()), parts_left - (remaining_messages - 1)));
      // The last message takes whatever is left, so the total comes out exact. With the present
      // constants that is 1; a larger oc_parts could leave more, which the loop below pads out.
      if (m == oc_messages - 1) want = parts_left;
      while (static_cast<int>(parts.size()) < want) parts.push_back({{"type", "text"}, {"text", " more"}});
      // Cuts from the end, so a capped assistant message keeps its reasoning part. The padding has
      // already raised the size to at least want, so resize adds no null documents.
      parts.resize(static_cast<std::size_t>(want));
      parts_left -= want;
      for (std::size_t k = 0; k < parts.size(); ++k) {
        char pid[40];
        // Zero padding makes the ids sort as text in the order written: prt_000012_03 comes before
        // prt_000012_10 and prt_000100_00.
        std::snprintf(pid, sizeof pid, "prt_%06d_%02zu", m, k);
        std::string data = parts[k].dump();
        put(part, pid, id, t + static_cast<std::int64_t>(k), data);
        file(d.storage / "part" / id / (std::string(pid) + ".json"), data);
      }
    }
    // Both statements must be finalized before the close, as sqlite3_close refuses a connection
    // with statements outstanding.
    sqlite3_finalize(msg);
    sqlite3_finalize(part);
    exec(db, "COMMIT;");
    sqlite3_close(db);
    d.mb = static_cast<double>(bytes) / (1024 * 1024);
    return d;
  }();
  return d;
}

// Each reader runs in a child process of its own, so its peak memory is not raised by the other's.
// The reported time is the two readers' sum, set by hand, which leaves out the cat run beside
// them.
void opencode_readers(benchmark::State& state, bool from_db) {
  const auto& d = opencode_data();
  // A database can hold many sessions, so the path carries the session id after a 0x1f byte; the
  // storage layout has a file for the session, which is passed as it is.
  fs::path path = from_db ? fs::path(d.db.string() + "\x1f" + "ses_bench") : d.session_file;
  std::string cat = "find '" + d.storage.string() + "' -name '*.json' -print0 | xargs -0 cat > /dev/null";
  // cat warms only the storage files; for the database row it is the read_session call that
  // follows which brings opencode.db into the cache.
  shell(cat);  // warm the cache
  (void)history::read_session("opencode", path, {});
  for (auto _ : state) {
    auto base = shell(cat);
    auto summary = in_child([&] { benchmark::DoNotOptimize(history::summarize_session("opencode", path, {})); });
    auto read = in_child([&] { benchmark::DoNotOptimize(history::read_session("opencode", path, {})); });
    state.SetIterationTime(summary.seconds + read.seconds);
    state.counters["docs_MB"] = d.mb;
    state.counters["cat_MBps"] = d.mb / base.seconds;
    state.counters["summary_MBps"] = d.mb / summary.seconds;
    state.counters["read_MBps"] = d.mb / read.seconds;
    state.counters["summary_ratio"] = base.seconds / summary.seconds;
    state.counters["read_ratio"] = base.seconds / read.seconds;
    state.counters["summary_rss_MB"] = summary.peak_rss_kb / 1024.0;
    state.counters["read_rss_MB"] = read.peak_rss_kb / 1024.0;
  }
}

void BM_OpencodeDatabase(benchmark::State& s) { opencode_readers(s, true); }
void BM_OpencodeStorage(benchmark::State& s) { opencode_readers(s, false); }
BENCHMARK(BM_OpencodeDatabase)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpencodeStorage)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// --- Antigravity -------------------------------------------------------------

constexpr int agy_conversations = 500;

// A protobuf field: tag, length and bytes.
std::string length_field(unsigned field, const std::string& body) {
  // Wire type 2 marks a length-delimited field: field 1 gives byte 10, field 3 gives 26. The tag
  // is written as one byte, so field must be 15 or less.
  std::string out(1, static_cast<char>(field << 3 | 2));
  // The length goes out as a varint, seven bits at a time from the lowest, the high bit set while
  // more follow: 300 becomes 0xAC 0x02. The test comes after the write, so an empty body still
  // gets its single 0 byte.
  for (std::size_t n = body.size();; n >>= 7) {
    out += static_cast<char>((n & 0x7f) | (n >= 0x80 ? 0x80 : 0));
    if (n < 0x80) break;
  }
  return out + body;
}

struct AgyData {
  fs::path home;
  std::vector<fs::path> conversations;
};

const AgyData& agy_data() {
  static AgyData d = [] {
    AgyData d;
    d.home = bench_dir() / "agy";
    fs::create_directories(d.home / "conversations");
    // 20 MB of prompts: ten for each of the 500 conversations, the rest for others.
    std::ofstream log(d.home / "history.jsonl", std::ios::binary);
    std::size_t written = 0;
    for (int i = 0; written < 20u * 1024 * 1024; ++i) {
      // Ids run from 0 to 1999 but only 0 to 499 get a database below, so about three lines in
      // four belong to conversations that are not summarized.
      int conv = i % (agy_conversations * 4);
      std::string line = json{{"display", "Please look at the failing case number " + std::to_string(i) + " " + code_text(60, i)},
                              {"timestamp", 1767950000000 + i},
                              {"conversationId", "conv-" + std::to_string(conv)},
                              {"cwd", "/work/project"}}
                             .dump() +
                         "\n";
      log << line;
      written += line.size();
    }
    for (int c = 0; c < agy_conversations; ++c) {
      fs::path path = d.home / "conversations" / ("conv-" + std::to_string(c) + ".db");
      sqlite3* db = nullptr;
      sqlite3_open(path.c_str(), &db);
      exec(db, "CREATE TABLE steps(idx INTEGER PRIMARY KEY, step_type INTEGER, step_payload BLOB); BEGIN;");
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(db, "INSERT INTO steps VALUES(?1,?2,?3)", -1, &s, nullptr);
      for (int k = 0; k < 20; ++k) {
        std::string payload;
        if (k % 2 == 1)
          payload = length_field(3, length_field(1, "toolAction: read the file") +
                                        length_field(1, "I checked the parser and the failing case is fixed now, step " +
                                                            std::to_string(k) + "."));
        sqlite3_bind_int(s, 1, k);
        sqlite3_bind_int(s, 2, k % 2 == 0 ? 14 : 15);
        // data() is not null even for an empty string, so the even steps store a blob of length
        // zero, not NULL.
        sqlite3_bind_blob(s, 3, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
        sqlite3_step(s);
        sqlite3_reset(s);
      }
      sqlite3_finalize(s);
      exec(db, "COMMIT;");
      sqlite3_close(db);
      d.conversations.push_back(path);
    }
    // log is closed as the lambda returns, which flushes its last lines before a summary can read
    // them.
    return d;
  }();
  return d;
}

void agy_summaries(benchmark::State& state, bool kept_log) {
  const auto& d = agy_data();
  platform::env::set("ANTIGRAVITY_HOME", d.home.string());
  for (auto _ : state) {
    // Starts each round with nothing kept, so the kept-log row also pays for its first parse
    // inside the measured time.
    history::agy::forget_prompt_log();
    auto t0 = std::chrono::steady_clock::now();
    std::int64_t messages = 0;
    for (const auto& path : d.conversations) {
      // Forgetting before each conversation makes this row go through the 20 MB log 500 times,
      // about 10 GB in all.
      if (!kept_log) history::agy::forget_prompt_log();
      auto s = history::summarize_session("agy", path, {});
      if (s) messages += s->message_count;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds);
    state.counters["conversations"] = agy_conversations;
    state.counters["messages"] = static_cast<double>(messages);
    state.counters["ms_per_conversation"] = seconds * 1000 / agy_conversations;
  }
  platform::env::reset("ANTIGRAVITY_HOME");
}

void BM_AgySummariesKeptLog(benchmark::State& s) { agy_summaries(s, true); }
void BM_AgySummariesLogPerConversation(benchmark::State& s) { agy_summaries(s, false); }
BENCHMARK(BM_AgySummariesKeptLog)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgySummariesLogPerConversation)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
