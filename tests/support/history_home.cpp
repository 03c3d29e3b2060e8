/*
 * Builds agent session files under one home folder and points the process environment at that
 * folder. Transcript texts come from the fixtures folder, with a fresh header record added where a
 * test chooses the id and working directory. The layout methods join a path under home_, write
 * through put, which creates missing folders, and return the path. Compressed files and databases
 * are made by the zstd and sqlite3 commands through a shell, so both tools must be installed.
 * ScopedHistoryEnvironment applies the list from environment() and resets the same names when it
 * is destroyed.
 */
#include "support/history_home.hpp"
#include "support/temp_home.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

#include "history/agents/claude/rules.hpp"
#include "history/agents/qoder/rules.hpp"
#include "platform/env.hpp"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

#ifdef ORVANE_TEST_SOURCE_DIR
const fs::path source_dir = ORVANE_TEST_SOURCE_DIR;
#else
// ORVANE_TEST_SOURCE_DIR already names the tests folder, while ORVANE_SOURCE_DIR is one level
// above it.
const fs::path source_dir = fs::path(ORVANE_SOURCE_DIR) / "tests";
#endif
// Must stay below source_dir: globals in one source file are initialised in the order they are
// defined.
const fs::path fixtures = source_dir / "fixtures" / "history";

// A variable missing from this list keeps the value it has in the surrounding shell, and could
// lead a lookup out of the test home.
const char* const agent_variables[] = {"CLAUDE_CONFIG_DIR", "KIMI_HOME",      "DSH_HOME",     "MINIMAX_DATA_DIR",
                                       "ANTIGRAVITY_HOME",  "OPENCODE_HOME", "XDG_DATA_HOME"};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("read " + path.string());
  std::ostringstream s;
  // For an empty file this sets the fail bit on s, but s.str() is still the empty string, so an
  // empty file is not an error.
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  // Truncates, so writing the same path again replaces the earlier content.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("write " + path.string());
}

// The command goes through the shell, which is what makes the redirection in run_sql work and why
// paths are passed through shell_quote first. A non-zero exit status throws, with the command as
// the message.
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// The text after the first line.
std::string without_first_line(const std::string& text) {
  auto nl = text.find('\n');
  // The test for npos matters: npos + 1 wraps to 0, and substr(0) would return the whole text.
  // "a\nb" gives "b", and "a" gives an empty string.
  return nl == std::string::npos ? std::string() : text.substr(nl + 1);
}

// Escapes quotes and backslashes only, so a"b becomes "a\"b". Control characters are copied as
// they are, so ids and paths given here must not contain newlines.
std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

HistoryHome::HistoryHome(fs::path home) : home_(std::move(home)) { fs::create_directories(home_); }

// A nullopt value means "unset this variable", which is different from setting it to an empty
// string.
std::vector<std::pair<std::string, std::optional<std::string>>> HistoryHome::environment() const {
  std::vector<std::pair<std::string, std::optional<std::string>>> out{{"HOME", home_.string()}};
  for (const char* name : agent_variables) out.emplace_back(name, std::nullopt);
  return out;
}

std::string HistoryHome::fixture(const std::string& engine) {
  // This fixture is stored compressed, so it is read from the output of zstd instead of through
  // slurp.
  if (engine == "dsh") {
    std::string command = "zstd -q -d -c " + shell_quote((fixtures / "dsh" / "session.jsonl.zstd").string());
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("failed: " + command);
    std::string text;
    char buf[4096];
    // Appends by count, not up to a terminator, so NUL bytes in the output are kept.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
    // A decompression that breaks off also ends the read loop normally; only the exit status tells
    // a partial text from a full one.
    if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
    return text;
  }
  return slurp(fixtures / engine / "session.jsonl");
}

std::string HistoryHome::codex_transcript(const std::string& id, const std::string& cwd, const std::string& source_json) {
  std::string meta = "{\"timestamp\":\"2026-02-01T08:00:00.000Z\",\"type\":\"session_meta\",\"payload\":{\"id\":" +
                     json_text(id) + ",\"cwd\":" + json_text(cwd) + ",\"originator\":\"cli\"";
  // Goes in as raw JSON, so a string value must bring its own quotes. The payload object is still
  // open here; the "}}" below closes it and the record.
  if (!source_json.empty()) meta += ",\"source\":" + source_json;
  return meta + "}}\n" + without_first_line(fixture("codex"));
}

// The fixture follows whole, unlike in codex_transcript, where its first line is replaced. The
// extra members are given without a leading comma, which is added here.
std::string HistoryHome::dsh_transcript(const std::string& id, const std::string& cwd, const std::string& extra) {
  std::string header = "{\"type\":\"session\",\"id\":" + json_text(id) + ",\"cwd\":" + json_text(cwd);
  if (!extra.empty()) header += "," + extra;
  return header + "}\n" + fixture("dsh");
}

std::string HistoryHome::pi_transcript(const std::string& id, const std::string& cwd, int line) {
  std::string out;
  // Filler records push the session record down: line = 3 writes two of them, so the session is
  // the third line. With line = 1 or less there are none.
  for (int i = 1; i < line; ++i) out += "{\"type\":\"model_change\",\"provider\":\"p\",\"modelId\":\"m\"}\n";
  out += "{\"type\":\"session\",\"version\":3,\"id\":" + json_text(id) + ",\"timestamp\":\"2026-02-01T08:00:00.000Z\",\"cwd\":" +
         json_text(cwd) + "}\n";
  out +=
      "{\"type\":\"message\",\"id\":\"m1\",\"timestamp\":\"2026-02-01T08:00:01.000Z\",\"message\":{\"role\":\"user\","
      "\"content\":[{\"type\":\"text\",\"text\":\"Hello pi\"}]}}\n"
      "{\"type\":\"message\",\"id\":\"m2\",\"timestamp\":\"2026-02-01T08:00:02.000Z\",\"message\":{\"role\":"
      "\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"Hi.\"}]}}\n";
  return out;
}

fs::path HistoryHome::claude(const std::string& workspace, const std::string& id, const std::string& content) {
  std::vector<fs::path> dirs;
  std::set<std::string> seen;
  // The folder name for the workspace comes from the history code's own rule, so the files land
  // where that code looks for them.
  history::claude::push_project_dir(dirs, seen, home_ / ".claude" / "projects", workspace);
  // at(0) throws when the rule yielded no folder, instead of writing to a wrong path.
  fs::path path = dirs.at(0) / (id + ".jsonl");
  put(path, content);
  return path;
}

fs::path HistoryHome::qoder(const std::string& workspace, const std::string& id, bool cn, const std::string& content) {
  std::vector<fs::path> dirs;
  std::set<std::string> seen;
  // The same steps as in claude(), with the qoder rule and a root folder chosen by cn.
  history::qoder::push_project_dir(dirs, seen, home_ / (cn ? ".qoder-cn" : ".qoder") / "projects", workspace);
  fs::path path = dirs.at(0) / (id + ".jsonl");
  put(path, content);
  return path;
}

fs::path HistoryHome::kimi_session(const std::string& folder, const std::string& content) {
  fs::path path = home_ / folder / "agents" / "main" / "wire.jsonl";
  put(path, content);
  return path;
}

void HistoryHome::kimi_index(const std::string& kimi_home, const std::vector<std::string>& lines) {
  fs::path path = home_ / kimi_home / "session_index.jsonl";
  fs::create_directories(path.parent_path());
  // Opened for appending rather than through put, so later calls add sessions to the index instead
  // of replacing it.
  std::ofstream out(path, std::ios::binary | std::ios::app);
  for (auto& line : lines) out << line << "\n";
}

fs::path HistoryHome::grok(const std::string& folder_name, const std::string& id, const std::string& sessions,
                           const std::string& content) {
  // The id names a folder here, not the file, so sessions differ only by their parent path.
  fs::path path = home_ / sessions / folder_name / id / "chat_history.jsonl";
  put(path, content);
  return path;
}

fs::path HistoryHome::file(const std::string& relative, const std::string& content) {
  fs::path path = home_ / relative;
  put(path, content);
  return path;
}

fs::path HistoryHome::zstd_file(const std::string& relative, const std::string& text) {
  fs::path path = home_ / relative;
  fs::path plain = path;
  // Appends to the file name: "a.zstd" gets the temporary "a.zstd.plain" beside it. The --rm
  // option deletes it after compression, and -f lets the output replace an older file.
  plain += ".plain";
  put(plain, text);
  run("zstd -q -f --rm " + shell_quote(plain.string()) + " -o " + shell_quote(path.string()));
  return path;
}

fs::path HistoryHome::database(const std::string& relative, const std::string& schema, const std::string& sql) {
  fs::path path = home_ / relative;
  fs::create_directories(path.parent_path());
  // The newline keeps the last line of the schema file apart from the first line of sql. sqlite3
  // creates the database file when it does not exist.
  run_sql(path, slurp(fixtures / "sql" / (schema + ".sql")) + "\n" + sql);
  return path;
}

void HistoryHome::run_sql(const fs::path& db, const std::string& sql) {
  fs::path script = db;
  script += ".sql";
  put(script, sql);
  // With -bail sqlite3 stops at the first failing statement and exits with an error, so run throws
  // before later statements touch a half-built database. The script then stays beside the
  // database, as the removal below is not reached.
  run("sqlite3 -bail " + shell_quote(db.string()) + " < " + shell_quote(script.string()));
  fs::remove(script);
}

std::string HistoryHome::quote(const std::string& text) {
  std::string out = "'";
  // SQL escapes a single quote by doubling it: it's becomes 'it''s'.
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

ScopedHistoryEnvironment::ScopedHistoryEnvironment(const HistoryHome& home) {
  for (auto& [name, value] : home.environment()) {
    if (value)
      platform::env::set(name, *value);
    else
      platform::env::unset(name);
    // Recorded for set and unset variables alike, since the destructor has to reset both.
    names_.push_back(name);
  }
}

ScopedHistoryEnvironment::~ScopedHistoryEnvironment() {
  // A name can be listed twice, when set() overrides one the constructor handled; it is then reset
  // twice.
  for (auto& name : names_) platform::env::reset(name);
}

void ScopedHistoryEnvironment::set(const std::string& name, const std::string& value) {
  platform::env::set(name, value);
  names_.push_back(name);
}

}  // namespace testing_support
