// Shared pieces of the database tests: real child programs (sqlite3, git)
// started with an argument vector, and a recorder of emitted events.
#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/event_sink.hpp"
#include "core/state.hpp"
#include "db/db.hpp"

namespace dbtest {

struct RunResult {
  int status = -1;
  std::string out;
};

// Runs a program (looked up on PATH) with `input` on its standard input and
// answers its exit status and standard output (standard error joins it).
// `extra_env` entries ("NAME=value") are added to the inherited environment.
RunResult run(const std::vector<std::string>& argv, const std::string& input = {},
              const std::filesystem::path& cwd = {}, const std::vector<std::string>& extra_env = {});

// Runs sqlite3 on the file with the given SQL (or dot commands).
std::string sqlite3(const std::filesystem::path& db, const std::string& script);

// The tables of app.db as a build before the column migrations made them.
extern const char* const kOlderSchema;

// Runs git in the folder and fails the test when it does not succeed.
void git(const std::filesystem::path& dir, const std::vector<std::string>& args);
// A repository with one commit on branch "main".
void make_repo(const std::filesystem::path& dir);

// A fresh folder under the system temporary folder, outside every git
// repository (the build tree lies inside one); removed on destruction.
class OutsideDir {
 public:
  OutsideDir();
  ~OutsideDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A child that keeps its standard input open, for holding a lock in another process.
class Interactive {
 public:
  explicit Interactive(const std::vector<std::string>& argv);
  ~Interactive();
  void send(const std::string& text);
  // Reads standard output until `marker` has appeared.
  bool wait_for(const std::string& marker);
  int finish();

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string seen_;
};

class Recorder : public event_sink::EmitTarget {
 public:
  void emit(std::string_view name, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(name) + " " + std::string(payload));
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// An application state around a fresh database in `dir`, with a recording emitter.
struct State {
  explicit State(const std::filesystem::path& dir);
  app::AppState app;
  std::shared_ptr<Recorder> recorder;
  std::filesystem::path db_path;
};

}  // namespace dbtest
