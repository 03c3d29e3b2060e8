// Shared helpers of the engine tests.
#pragma once
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "engine/run/record.hpp"
#include "engine/run/registry.hpp"
#include "platform/process.hpp"
#include "support/temp_home.hpp"

namespace engine_test {

// Keeps every delivered batch as raw text and parses it only when a test asks, so both the events
// and the exact wire text can be checked. emit() may run on another thread; every access to the
// list takes mutex_.
class Recorder : public event_sink::EmitTarget {
 public:
  void emit(std::string_view name, std::string_view payload) override {
    {
      std::lock_guard lock(mutex_);
      emitted_.emplace_back(std::string(name), std::string(payload));
    }
    // After the lock is released, so a woken waiter does not at once block on it.
    changed_.notify_all();
  }
  // Waits until an event of this kind was delivered.
  bool wait_kind(const std::string& kind, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    // The predicate goes through all batches from the start, so an event delivered before the call
    // counts too; on timeout the result is false. Each payload must be a JSON array.
    return changed_.wait_for(lock, limit, [&] {
      for (auto& [name, payload] : emitted_)
        for (auto& e : nlohmann::ordered_json::parse(payload))
          if (e["kind"] == kind) return true;
      return false;
    });
  }
  // Every event of every batch, in delivery order.
  std::vector<nlohmann::ordered_json> events() {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::ordered_json> out;
    for (auto& [name, payload] : emitted_)
      for (auto& e : nlohmann::ordered_json::parse(payload)) out.push_back(e);
    return out;
  }
  // Every batch's text as delivered.
  std::vector<std::string> payloads() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& e : emitted_) out.push_back(e.second);
    return out;
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& e : emitted_) out.push_back(e.first);
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> emitted_;
};

// A registered run whose standard input is a real child appending each line to a file.
struct RecordingChild {
  std::filesystem::path file;
  // Without a run_id the key is also the run's id; pass both to register a run under a different
  // key, such as a session id.
  explicit RecordingChild(engine::Registries& reg, const std::string& key, const std::filesystem::path& dir,
                          const std::string& run_id = {}) {
    file = dir / "stdin.log";
    platform::process::SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "exec cat >> \"$0\"", file.string()};
    o.stdin_mode = platform::process::Stdio::Pipe;
    auto group = platform::process::KillGroup::create();
    o.group = *group;
    auto child = platform::process::spawn(o);
    EXPECT_TRUE(child) << child.error();
    // Works on the child, so it has to come before the child is moved into the run handles.
    auto slot = engine::reader::hand_off_stdin(*child, std::nullopt, true);
    engine::registry::insert_live_session(reg, key, engine::RunHandles::for_child(run_id.empty() ? key : run_id, std::move(*child), *group, slot));
  }
  // The text once it ends a line (up to 5 s).
  std::string wait_text() {
    // 500 rounds of 10 ms make the 5 s. A text that does not yet end in a newline may be half
    // written, so the wait goes on.
    for (int i = 0; i < 500; ++i) {
      auto text = testing_support::read_file(file);
      if (!text.empty() && text.back() == '\n') return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return testing_support::read_file(file);
  }
  // The last line once `count` lines were written (up to 5 s).
  std::string wait_line(std::size_t count) {
    std::string text;
    for (int i = 0; i < 500; ++i) {
      text = testing_support::read_file(file);
      // Counts newlines, so a last line still being written does not count.
      if (std::size_t(std::count(text.begin(), text.end(), '\n')) >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // pop_back on an empty string is undefined.
    if (text.empty()) return text;
    // Drops the final newline, then cuts after the one before it: "a\nb\n" becomes "a\nb" and
    // yields "b"; with a single line there is no other newline and the cut starts at 0.
    text.pop_back();
    return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  }
};

// Runs one disabled test of this executable in a child whose HOME is `home`
// (the application paths are read from it at start); true when it passed.
bool run_in_fresh_home(const std::string& test_name, const std::string& home);

// ordered_json keeps keys as they were inserted or parsed, so tests can compare key order too.
inline std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> out;
  for (auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// One line per record, for tables of expected records.
inline std::string opt(const std::optional<std::string>& s) { return s.value_or("-"); }

// Turns a record into one line; get() yields null for a kind the record is not, so the first
// matching branch answers. An absent optional prints as -, and brackets make an empty or blank
// text visible, as in "delta []".
inline std::string describe(const engine::EngineRecord& r) {
  if (auto* s = r.get<engine::record::Session>()) return "session " + s->session_id;
  if (auto* d = r.get<engine::record::Delta>()) return "delta [" + d->text + "]";
  if (auto* t = r.get<engine::record::Thinking>()) return "thinking " + t->text;
  if (auto* g = r.get<engine::record::Generating>()) return std::string("generating ") + (g->active ? "1" : "0");
  if (auto* u = r.get<engine::record::Usage>()) return "usage " + u->usage.dump();
  if (auto* e = r.get<engine::record::Error>()) return "error [" + e->message + "]";
  if (auto* d = r.get<engine::record::Done>()) return "done " + opt(d->session_id) + " " + (d->usage ? d->usage->dump() : "-");
  if (auto* x = r.get<engine::record::Retry>())
    return "retry " + std::to_string(x->attempt) + "/" + std::to_string(x->max) + " " + x->message;
  if (auto* m = r.get<engine::record::Model>()) return "model " + m->model;
  if (auto* e = r.get<engine::record::Effort>()) return "effort " + e->effort;
  if (auto* s = r.get<engine::record::Served>()) return "served " + opt(s->model) + " " + opt(s->effort);
  if (auto* f = r.get<engine::record::FollowUps>()) return "followups " + std::to_string(f->count);
  if (auto* p = r.get<engine::record::PermissionDenied>()) return "denied " + opt(p->tool) + " " + opt(p->path) + " " + p->message;
  if (auto* q = r.get<engine::record::Question>()) return "question " + q->request_id + " " + opt(q->tool_use_id) + " " + q->input.dump();
  if (auto* q = r.get<engine::record::QuestionSettled>()) return "settled [" + q->request_id + "]";
  if (auto* d = r.get<engine::record::DenyToolPermission>()) return "deny " + d->request_id + " " + d->tool_name;
  if (auto* m = r.get<engine::record::McpRuntime>()) {
    std::string out = "mcp ";
    // Gives for example "mcp a:ready,b:- tools x,y"; a server without status shows -.
    for (std::size_t i = 0; i < m->servers.size(); ++i)
      out += (i ? "," : "") + m->servers[i].name + ":" + opt(m->servers[i].status);
    out += " tools ";
    for (std::size_t i = 0; i < m->tool_names.size(); ++i) out += (i ? "," : "") + m->tool_names[i];
    return out;
  }
  if (auto* c = r.get<engine::record::ChatMessage>()) {
    auto& msg = c->message;
    std::string out = std::string(msg.patch ? "patch " : "call ") + msg.text + " " + opt(msg.tool_call_id) + " " +
                      (msg.args ? msg.args->dump() : "-") + " ";
    // The last field depends on the message: a patch without args shows its result, anything else
    // its path. A patch with both args and result does not show the result.
    return out + (msg.patch && !msg.args ? (msg.result ? msg.result->dump() : "-") : opt(msg.path));
  }
  if (auto* w = r.get<engine::record::Warn>()) return "warn [" + w->message + "]";
  if (auto* p = r.get<engine::record::PendingFailure>()) return "pending " + opt(p->message);
  if (r.is<engine::record::TurnEnd>()) return "turn-end";
  if (auto* c = r.get<engine::record::Compaction>())
    return std::string("compaction ") + opt(c->reason) + (c->active ? " on" : " off");
  // A kind with no branch above ends here, so two such records cannot be told apart in a table.
  return "other";
}

}  // namespace engine_test
