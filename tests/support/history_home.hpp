// A HOME holding every agent's session layout, for the history's tests and
// benchmarks: transcripts from tests/fixtures/history, the agents' databases
// made by the sqlite3 command from the SQL in tests/fixtures/history/sql, DSH
// transcripts compressed by the zstd command.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

class HistoryHome {
 public:
  // `home` is created when missing.
  explicit HistoryHome(std::filesystem::path home);
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path app_home() const { return home_ / ".orvane-desk"; }
  std::filesystem::path pallix() const { return home_ / ".pallix"; }

  // The variables a process reads for these homes: HOME, and the agents'
  // own variables unset (so the defaults under HOME apply).
  std::vector<std::pair<std::string, std::optional<std::string>>> environment() const;

  // ---- transcript texts
  // The fixture transcript of an engine (dsh decompressed).
  static std::string fixture(const std::string& engine);
  // The Codex fixture with a first line {"type":"session_meta","payload":{id, cwd[, source]}}.
  static std::string codex_transcript(const std::string& id, const std::string& cwd,
                                      const std::string& source_json = "");
  // A DSH transcript: a "session" record (id, cwd and the extra members given as
  // JSON text such as "\"origin\":\"subagent\"") before the fixture's records.
  static std::string dsh_transcript(const std::string& id, const std::string& cwd, const std::string& extra = "");
  // A pi-family transcript whose "session" record (id, cwd) is line `line` (1-based).
  static std::string pi_transcript(const std::string& id, const std::string& cwd, int line = 1);

  // ---- layouts (each answers the transcript path it wrote)
  std::filesystem::path claude(const std::string& workspace, const std::string& id,
                               const std::string& content = fixture("claude"));
  std::filesystem::path qoder(const std::string& workspace, const std::string& id, bool cn,
                              const std::string& content = fixture("claude"));
  // A Kimi session folder under `folder` (its agents/main/wire.jsonl); `folder` relative to HOME.
  std::filesystem::path kimi_session(const std::string& folder, const std::string& content = fixture("kimi"));
  // Appends lines to <kimi home>/session_index.jsonl; `kimi_home` relative to HOME.
  void kimi_index(const std::string& kimi_home, const std::vector<std::string>& lines);
  // <grok sessions>/<folder name>/<id>/chat_history.jsonl; `sessions` relative to HOME.
  std::filesystem::path grok(const std::string& folder_name, const std::string& id,
                             const std::string& sessions = ".grok/sessions",
                             const std::string& content = fixture("grok"));
  // Any file under HOME (folders made as needed).
  std::filesystem::path file(const std::string& relative, const std::string& content);
  // A zstd-compressed file under HOME, made by the zstd command.
  std::filesystem::path zstd_file(const std::string& relative, const std::string& text);

  // ---- databases: sqlite3 runs the schema file of tests/fixtures/history/sql, then `sql`.
  std::filesystem::path database(const std::string& relative, const std::string& schema, const std::string& sql);
  // sqlite3 on an existing database.
  static void run_sql(const std::filesystem::path& db, const std::string& sql);

  // SQL text literal.
  static std::string quote(const std::string& text);

 private:
  std::filesystem::path home_;
};

// Points this process at the home: HOME and the agents' variables in the
// environment overlay, undone on destruction.
class ScopedHistoryEnvironment {
 public:
  explicit ScopedHistoryEnvironment(const HistoryHome& home);
  ~ScopedHistoryEnvironment();
  ScopedHistoryEnvironment(const ScopedHistoryEnvironment&) = delete;
  ScopedHistoryEnvironment& operator=(const ScopedHistoryEnvironment&) = delete;
  // Sets one more variable (undone on destruction as well).
  void set(const std::string& name, const std::string& value);

 private:
  std::vector<std::string> names_;
};

}  // namespace testing_support
