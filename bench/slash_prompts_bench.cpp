// The slash command listing over a crowded set of agent folders and over a
// workspace whose `commands` folder is a whole source tree, and the prompt list
// of a large library; each beside `find -L ... -iname '*.md' -exec cat` on the
// same files, which walks the same folders and reads the same Markdown.
#include <filesystem>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>

#include "common.hpp"
#include "db/db.hpp"
#include "platform/env.hpp"
#include "prompts/store.hpp"
#include "slash_commands/listing.hpp"
#include "tool_run.hpp"

namespace {

namespace fs = std::filesystem;
using bench_common::put;
using Clock = std::chrono::steady_clock;

std::string markdown(unsigned seed) {
  return "---\ndescription: \"Does thing " + std::to_string(seed) + "\"\nargument-hint: \"<file>\"\n---\n" +
         bench_common::code_text(1024, seed);
}

// A home of its own (HOME in the overlay) and a registered workspace.
struct Desk {
  bench_common::BenchDir dir{"orvane-slash-bench"};
  fs::path home = dir.path / "home";
  fs::path ws = dir.path / "ws";
  std::shared_ptr<db::Db> db;
  Desk() {
    fs::create_directories(home / ".orvane-desk");
    fs::create_directories(ws);
    platform::env::set("HOME", home.string());
    platform::env::unset("CLAUDE_CONFIG_DIR");
    db = *db::Db::open_with_schema(dir.path / "app.db");
    auto locked = db->lock();
    SQLite::Statement q(locked.conn(), "INSERT INTO workspaces(id, path, name) VALUES('w', ?1, 'ws')");
    q.bind(1, ws.string());
    q.exec();
  }
  ~Desk() {
    platform::env::reset("HOME");
    platform::env::reset("CLAUDE_CONFIG_DIR");
  }
};

// Runs `ours` once per iteration and the tool once beside it; figures in ms.
template <class Ours>
void compare(benchmark::State& state, Ours ours, const std::vector<std::string>& tool, const fs::path& cwd,
             std::size_t& entries) {
  double ours_s = 0, tool_s = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    entries = ours();
    ours_s += bench_tool::seconds_since(start);
    state.PauseTiming();
    auto t = bench_tool::run_tool(tool, cwd);
    if (!t.ok) state.SkipWithError("the tool failed");
    tool_s += t.seconds;
    state.ResumeTiming();
  }
  bench_tool::ms_beside_tool(state, ours_s, tool_s, "find");
  state.counters["entries"] = static_cast<double>(entries);
}

std::size_t slash_list(Desk& desk, benchmark::State& state) {
  auto r = slash_commands::list_slash_commands_blocking(*desk.db, desk.ws.string());
  if (!r) state.SkipWithError(r.error().c_str());
  return r ? r->size() : 0;
}

// 500 command files, 300 skills and 40 plugin folders of two skills each.
void BM_SlashCommandsCrowded(benchmark::State& state) {
  Desk desk;
  const auto codex = desk.home / ".orvane-desk" / "codex-home";
  for (unsigned i = 0; i < 500; ++i) {
    auto root = i < 300 ? desk.ws / ".claude" / "commands" / ("group" + std::to_string(i % 10))
                        : desk.home / ".claude" / "commands";
    put(root / ("cmd" + std::to_string(i) + ".md"), markdown(i));
  }
  for (unsigned i = 0; i < 300; ++i) {
    auto root = i < 200 ? desk.ws / ".claude" / "skills" / ("cat" + std::to_string(i % 20))
                        : desk.home / ".agents" / "skills";
    put(root / ("skill" + std::to_string(i)) / "SKILL.md", markdown(i));
    put(root / ("skill" + std::to_string(i)) / "scripts" / "run.py", bench_common::code_text(512, i));
  }
  for (unsigned i = 0; i < 40; ++i)
    for (unsigned k = 0; k < 2; ++k)
      put(codex / "plugins" / "cache" / ("vendor" + std::to_string(i)) / "tool" / "1.0" / "skills" /
              ("plugin-skill" + std::to_string(i * 2 + k)) / "SKILL.md",
          markdown(i));
  std::size_t entries = 0;
  compare(state, [&] { return slash_list(desk, state); },
          {"sh", "-c", "find -L ws home -iname '*.md' -type f -exec cat {} + > /dev/null"}, desk.dir.path, entries);
}
BENCHMARK(BM_SlashCommandsCrowded)->Unit(benchmark::kMillisecond)->Iterations(20);

// `commands` in the workspace holding a source tree of 20,000 files, 2,000 of them Markdown.
void BM_SlashCommandsSourceTree(benchmark::State& state) {
  Desk desk;
  const auto tree = desk.ws / "commands";
  for (unsigned i = 0; i < 20'000; ++i) {
    auto folder = tree / ("pkg" + std::to_string(i / 1000)) / ("mod" + std::to_string(i / 50 % 20)) /
                  ("part" + std::to_string(i / 10 % 5));
    const bool md = i % 10 == 0;
    put(folder / ("file" + std::to_string(i) + (md ? ".md" : ".rs")), md ? markdown(i) : bench_common::code_text(2048, i));
  }
  std::size_t entries = 0;
  compare(state, [&] { return slash_list(desk, state); },
          {"sh", "-c", "find -L commands -iname '*.md' -type f -exec cat {} + > /dev/null"}, desk.ws, entries);
}
BENCHMARK(BM_SlashCommandsSourceTree)->Unit(benchmark::kMillisecond)->Iterations(5);

// prompts_list over 1,000 workspace prompts with front matter.
void BM_PromptsList(benchmark::State& state) {
  Desk desk;
  const auto folder = desk.ws / ".pallix" / "prompts";
  for (unsigned i = 0; i < 1000; ++i) put(folder / ("prompt" + std::to_string(i) + ".md"), markdown(i));
  std::size_t entries = 0;
  compare(
      state,
      [&]() -> std::size_t {
        auto r = prompts::prompts_list_blocking(*desk.db, desk.ws.string());
        if (!r) state.SkipWithError(r.error().c_str());
        return r ? r->size() : 0;
      },
      {"sh", "-c", "find -L . -maxdepth 1 -iname '*.md' -type f -exec cat {} + > /dev/null"}, folder, entries);
}
BENCHMARK(BM_PromptsList)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
