// usage_summary over a large ledger.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>

#include <filesystem>

#include "usage/usage.hpp"
#include "db/db.hpp"

namespace {

// Fills a scratch database with a million ledger rows on first use and times the usage summary
// over it. The handle is static, so both benchmark arguments share one ledger, and it is fetched
// before the timed loop, which keeps the build out of the figures.
std::shared_ptr<db::Db> big_ledger() {
  static std::shared_ptr<db::Db> db = [] {
    auto path = std::filesystem::temp_directory_path() / "orvane-usage-bench.db";
    // The side files go too, so that SQLite can't pair an old write-ahead log with the new
    // database.
    std::filesystem::remove(path);
    std::filesystem::remove(path.string() + "-wal");
    std::filesystem::remove(path.string() + "-shm");
    auto d = *db::Db::open_with_schema(path);
    auto locked = d->lock();
    // One transaction for all rows avoids a commit per insert; without the commit below, its
    // destructor would roll everything back.
    SQLite::Transaction tx(locked.conn());
    SQLite::Statement ins(locked.conn(),
                          "INSERT INTO usage_ledger (ts, engine, model, input_tokens, output_tokens, cache_read, "
                          "cache_write, reports) VALUES (?1, ?2, ?3, ?4, ?5, 0, 0, 1)");
    const std::int64_t now = 1781524800000;
    const char* engines[] = {"claude", "codex", "kimi", "grok"};
    const char* models[] = {"a", "b", "c"};
    for (int i = 0; i < 1'000'000; ++i) {
      ins.bind(1, now - std::int64_t(i) * 30'000);  // one row every 30 s: about a year
      // 4 and 3 share no factor, so all 12 engine and model pairs occur.
      ins.bind(2, engines[i % 4]);
      ins.bind(3, models[i % 3]);
      ins.bind(4, std::int64_t(i % 1000));
      ins.bind(5, std::int64_t(i % 77));
      ins.exec();
      ins.reset();
    }
    tx.commit();
    return d;
  }();
  return db;
}

void BM_UsageSummary(benchmark::State& state) {
  auto db = big_ledger();
  auto days = std::uint32_t(state.range(0));
  for (auto _ : state) {
    auto rows = usage::summarize_usage(*db, days, 480, 1781524800000);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_UsageSummary)->Arg(0)->Arg(7)->Unit(benchmark::kMillisecond);

}  // namespace
