// The marketplace catalogue: the index list with its details and counts, the
// featured cards, READMEs and update checks. Each cache lock is held only to
// read a value or store a new one, never across a request.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "plugins/manifest.hpp"
#include "plugins/market.hpp"
#include "util/utf8.hpp"
#include "util/diag.hpp"

namespace plugins::market {

namespace {

// The mutex guards both other fields. A null list means nothing is stored; an empty list is a
// valid stored result.
struct MarketIndexCache {
  std::mutex mutex;
  IndexList list;
  std::int64_t stored = 0;
};
// Keeps the parsed rows, not the finished cards, so the cards are built against the current index
// on each call.
struct MarketFeaturedCache {
  std::mutex mutex;
  std::optional<std::vector<FeaturedRow>> rows;
  std::int64_t stored = 0;
};
// Each id maps to the second it was stored and its text, so entries age separately.
struct MarketReadmeCache {
  std::mutex mutex;
  std::map<std::string, std::pair<std::int64_t, std::string>> entries;
};

MarketIndexCache& index_cache() {
  static MarketIndexCache cache;
  return cache;
}
MarketFeaturedCache& featured_cache() {
  static MarketFeaturedCache cache;
  return cache;
}
MarketReadmeCache& readme_cache() {
  static MarketReadmeCache cache;
  return cache;
}

// Falls back to the real clock when the replaceable one is an empty function, since calling that
// would throw.
std::int64_t market_now() {
  auto& clock = services().now_secs;
  return clock ? clock() : plugins::now_secs();
}

// Whole seconds since the store; a clock set back counts as no time passed.
bool still_fresh(std::int64_t stored, std::int64_t now) {
  // With stored at or below now, the unsigned difference is exact even where a signed one would
  // overflow. Stored at 1000, a value is fresh at 4599 (3599 seconds) and stale at 4600.
  if (now <= stored) return true;
  return static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(stored) <
         static_cast<std::uint64_t>(kCacheFreshSecs);
}

std::string index_url(std::string_view document) { return fmt::format("{}/{}", services().index_base, document); }

using MarketDetailResult = util::Result<std::pair<std::string, IndexDetail>>;

// Fetches the details of the rows at `wanted`, a fixed number at a time, each
// result at its row's place.
std::vector<std::optional<MarketDetailResult>> fetch_details(const std::vector<IndexEntry>& rows,
                                                             const std::vector<std::size_t>& wanted) {
  // One slot per row, not per wanted entry, so load_index can use the same index for rows,
  // refusals and results. Slots of rows that were not wanted stay empty.
  std::vector<std::optional<MarketDetailResult>> results(rows.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (;;) {
      // Each fetch_add hands out a different position, and load_index lists each row once in
      // wanted, so no two workers write the same slot and the vector needs no lock.
      const std::size_t k = next.fetch_add(1);
      if (k >= wanted.size()) return;
      const std::size_t i = wanted[k];
      // An exception leaving a thread's function would terminate the process, so it becomes that
      // row's failure and the worker goes on.
      try {
        results[i] = fetch_index_detail(rows[i].id);
      } catch (const std::exception& e) {
        results[i] = MarketDetailResult(util::fail(e.what()));
      }
    }
  };
  {
    // The jthreads join when this scope closes, so every slot is written before the results are
    // returned. For 40 wanted rows 16 threads start; for 3, only 3; for none, none.
    std::vector<std::jthread> workers;
    const std::size_t count = std::min(kDetailFetchesAtOnce, wanted.size());
    workers.reserve(count);
    for (std::size_t n = 0; n < count; ++n) workers.emplace_back(worker);
  }
  return results;
}

// Identity and texts come from the index row; tier, version, permissions and hashes come from the
// detail document, which is taken by value so its members can be moved out.
MarketPlugin market_plugin(const IndexEntry& row, IndexDetail detail,
                           const std::optional<std::map<std::string, std::uint64_t>>& counts) {
  MarketPlugin p;
  p.id = row.id;
  p.repo = row.repo;
  p.name = row.name.empty() ? row.id : row.name;
  p.description = row.description;
  p.author = row.author;
  p.tier = std::move(detail.tier);
  p.version = std::move(detail.version);
  p.updated_at = std::move(detail.updated_at);
  p.min_app_version = std::move(detail.min_app_version);
  p.sdk_version = std::move(detail.sdk_version);
  p.permissions = std::move(detail.permissions);
  // A plugin missing from the counts keeps downloads absent, which stays distinct from a count of
  // zero.
  if (counts)
    if (auto it = counts->find(row.id); it != counts->end()) p.downloads = it->second;
  // References that do not resolve are dropped, so the list may be shorter than the detail's.
  for (const auto& shot : detail.screenshots)
    if (auto url = resolve_artwork_url(row.repo, shot)) p.screenshots.push_back(std::move(*url));
  if (detail.icon) p.icon = resolve_artwork_url(row.repo, *detail.icon);
  p.sha256 = std::move(detail.sha256);
  return p;
}

// With duplicate ids the earliest row counts here, while compute_updates takes the last. The
// pointer aims into the vector, so the caller must keep the list alive while using it.
const MarketPlugin* first_row(const std::vector<MarketPlugin>& index, std::string_view id) {
  auto it = std::find_if(index.begin(), index.end(), [&](const MarketPlugin& p) { return p.id == id; });
  return it == index.end() ? nullptr : &*it;
}

// The offset of the first byte that is not UTF-8, when there is one.
std::optional<std::size_t> utf8_fault(std::string_view text) {
  const std::size_t good = util::valid_utf8_prefix(text);
  if (good == text.size()) return std::nullopt;
  return good;
}

}  // namespace

void market_log(std::string_view line) {
  // The line is passed as an argument, not as the format, so braces in a plugin's text or an error
  // are printed as they are.
  diag::warn(diag::Component::market, "{}", line);
}

// The id goes into the address as given, so it must have passed is_valid_id first, as load_index
// sees to.
util::Result<std::pair<std::string, IndexDetail>> fetch_index_detail(const std::string& id) {
  const auto url = index_url(fmt::format("plugins/{}.json", id));
  auto body = TRY(http_get_capped(url, services().document_timeout, kDetailCap));
  auto detail = parse_detail(body.bytes);
  if (!detail) return util::fail(fmt::format("parse {}: {}", url, detail.error()));
  return std::pair{id, std::move(*detail)};
}

// A failed list request or parse fails the call and leaves the cached list as it was; failed
// counts or details cost only the counts or that row. Two callers that find the cache stale may
// both load, and the later store stays.
util::Result<IndexList> load_index(bool force) {
  auto& cache = index_cache();
  if (!force) {
    std::lock_guard lock(cache.mutex);
    if (cache.list && still_fresh(cache.stored, market_now())) return cache.list;
  }
  const auto& svc = services();
  auto listing = TRY(http_get_capped(index_url("community-plugins.json"), svc.document_timeout, kIndexCap));
  auto rows = parse_index(listing.bytes);
  if (!rows) return util::fail("parse community-plugins.json: " + rows.error());

  std::optional<std::map<std::string, std::uint64_t>> counts;
  auto counted = [&]() -> util::Result<std::map<std::string, std::uint64_t>> {
    auto body = TRY(http_get_capped(index_url("download-counts.json"), svc.document_timeout, kCountsCap));
    auto parsed = parse_download_counts(body.bytes);
    if (!parsed) return util::fail("parse download-counts.json: " + parsed.error());
    return std::move(*parsed);
  }();
  if (counted)
    counts = std::move(*counted);
  else
    market_log("download counts unavailable: " + counted.error());

  // A row whose id is refused is skipped below anyway: its id never becomes
  // part of a request address.
  std::vector<std::size_t> wanted;
  // Filled side by side with wanted: each row gets either a refusal text or a place in wanted,
  // never both.
  std::vector<std::optional<std::string>> refusals(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    if (auto valid = manifest::is_valid_id((*rows)[i].id); !valid)
      refusals[i] = valid.error();
    else
      wanted.push_back(i);
  }
  auto details = fetch_details(*rows, wanted);

  auto list = std::make_shared<std::vector<MarketPlugin>>();
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const auto& row = (*rows)[i];
    if (refusals[i]) {
      market_log("skipping index row: " + *refusals[i]);
      continue;
    }
    // Safe to dereference because each row without a refusal was in wanted and its worker stored a
    // result or a failure.
    auto& detail = *details[i];
    if (!detail) {
      market_log(fmt::format("skipping {}: {}", row.id, detail.error()));
      continue;
    }
    // Everything installable comes from the detail, so a document that names another plugin must
    // not be listed under this row's id.
    if (detail->second.id != row.id) {
      market_log(fmt::format("skipping {}: detail id {} disagrees", row.id, detail->second.id));
      continue;
    }
    list->push_back(market_plugin(row, std::move(detail->second), counts));
  }

  // From here on the list is const and shared: readers keep their copy of the pointer even after a
  // later load replaces the cached one.
  IndexList shared = std::move(list);
  {
    std::lock_guard lock(cache.mutex);
    cache.list = shared;
    // The hour starts when loading ends, so a slow load does not shorten it.
    cache.stored = market_now();
  }
  return shared;
}

std::vector<FeaturedPlugin> build_featured(const std::vector<FeaturedRow>& rows,
                                           const std::vector<MarketPlugin>& index) {
  std::vector<FeaturedPlugin> cards;
  std::unordered_set<std::string> seen;
  for (const auto& row : rows) {
    // Counts finished cards, not rows read: skipped and repeated rows use up no place. Once 8
    // cards exist, one more row of any kind ends the loop.
    if (cards.size() == kFeaturedLimit) {
      market_log(fmt::format("featured.json has more than {} rows — ignoring the rest", kFeaturedLimit));
      break;
    }
    // An id is marked as seen before the index lookup, so a repeated unknown id is logged once.
    // For a repeated known id the first row's texts win.
    if (!seen.insert(row.id).second) continue;
    const auto* plugin = first_row(index, row.id);
    if (!plugin) {
      market_log(fmt::format("featured row {} is not in the index — skipped", row.id));
      continue;
    }
    FeaturedPlugin card;
    card.id = row.id;
    card.tagline = clean_text(row.tagline);
    card.note = clean_text(row.note);
    if (row.image) card.image = resolve_artwork_url(plugin->repo, *row.image);
    cards.push_back(std::move(card));
  }
  return cards;
}

std::optional<std::string> readme_cache_get(const std::string& id) {
  auto& cache = readme_cache();
  std::lock_guard lock(cache.mutex);
  auto it = cache.entries.find(id);
  // A stale entry is only passed over here; readme_cache_put removes it.
  if (it == cache.entries.end() || !still_fresh(it->second.first, market_now())) return std::nullopt;
  return it->second.second;
}

void readme_cache_put(const std::string& id, std::string text) {
  auto& cache = readme_cache();
  std::lock_guard lock(cache.mutex);
  const auto now = market_now();
  // Stale entries go first, so the full clear below happens only when 64 fresh ones remain.
  std::erase_if(cache.entries, [&](const auto& entry) { return !still_fresh(entry.second.first, now); });
  // Storing a known id again replaces its entry and never triggers the clear. A new id on a full
  // cache empties it, which keeps the size at 64 or less without tracking use.
  if (cache.entries.size() >= kReadmeCacheEntries && !cache.entries.contains(id)) cache.entries.clear();
  cache.entries[id] = {now, std::move(text)};
}

// Takes the locks one after another, never two together. The old stored times may stay, because a
// missing list or missing rows already count as not cached.
void clear_caches() {
  {
    auto& c = index_cache();
    std::lock_guard lock(c.mutex);
    c.list.reset();
  }
  {
    auto& c = featured_cache();
    std::lock_guard lock(c.mutex);
    c.rows.reset();
  }
  auto& c = readme_cache();
  std::lock_guard lock(c.mutex);
  c.entries.clear();
}

std::vector<std::pair<std::string, std::string>> installed_versions(const std::filesystem::path& root,
                                                                   const PluginsState& state) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [id, record] : state.plugins) {
    if (record.source != "marketplace" && record.source != "local") continue;
    // Asks plugin_info for the version, and that is the value compute_updates compares with the
    // index.
    out.emplace_back(id, plugin_info(root, id, record).version);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<PluginUpdate> compute_updates(const std::vector<MarketPlugin>& index,
                                          const std::vector<std::pair<std::string, std::string>>& installed) {
  std::map<std::string_view, std::string_view> latest;
  // The views point into index, which therefore has to outlive this map; the versions that are
  // returned are copied out.
  for (const auto& p : index) latest[p.id] = p.version;  // the last row of an id wins
  std::vector<PluginUpdate> updates;
  for (const auto& [id, current] : installed) {
    auto it = latest.find(id);
    if (it == latest.end()) continue;
    auto have = manifest::parse_version(current);
    auto offered = manifest::parse_version(it->second);
    // Versions compare as numbers, part by part from the left, so 1.10.0 is newer than 1.9.0
    // although it sorts lower as text. If either side does not parse, or the offer is equal or
    // older, no update is reported.
    if (have && offered && *offered > *have) updates.push_back({id, current, std::string(it->second)});
  }
  std::sort(updates.begin(), updates.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return updates;
}

util::Result<std::vector<MarketPlugin>> plugin_fetch_index(bool force) {
  auto list = TRY(load_index(force));
  // Returns a copy, since the cached vector is shared with other readers.
  return *list;
}

// Force renews the featured rows only; the index they are matched against may still come from its
// cache.
util::Result<std::vector<FeaturedPlugin>> plugin_fetch_featured(bool force) {
  auto& cache = featured_cache();
  std::optional<std::vector<FeaturedRow>> rows;
  if (!force) {
    std::lock_guard lock(cache.mutex);
    if (cache.rows && still_fresh(cache.stored, market_now())) rows = *cache.rows;
  }
  if (!rows) {
    auto fetched = [&]() -> util::Result<std::vector<FeaturedRow>> {
      auto body = TRY(http_get_capped(index_url("featured.json"), services().document_timeout, kFeaturedCap));
      auto parsed = parse_featured(body.bytes);
      if (!parsed) return util::fail("parse featured.json: " + parsed.error());
      return std::move(*parsed);
    }();
    if (fetched) {
      std::lock_guard lock(cache.mutex);
      cache.rows = *fetched;
      cache.stored = market_now();
      rows = std::move(*fetched);
    } else {
      // A failed fetch gives an empty result, not an error, and is not stored, so the next call
      // tries again.
      market_log("featured list unavailable: " + fetched.error());
      rows.emplace();
    }
  }
  // With no rows there is nothing to match, so the index is not loaded and its failure cannot fail
  // this call.
  if (rows->empty()) return std::vector<FeaturedPlugin>{};
  auto index = TRY(load_index(false));
  return build_featured(*rows, *index);
}

// Checks the id before any cache or network use, then finds the repository through the index, so
// only listed plugins have their README fetched.
util::Result<std::string> plugin_fetch_market_readme(const std::string& id) {
  TRY(manifest::is_valid_id(id));
  if (auto cached = readme_cache_get(id)) return std::move(*cached);
  auto index = TRY(load_index(false));
  const auto* plugin = first_row(*index, id);
  if (!plugin) return util::fail(fmt::format("{}: not in the marketplace index", id));
  if (!is_valid_repo_slug(plugin->repo)) return util::fail(fmt::format("{}: invalid repo slug {}", id, plugin->repo));
  std::string last;
  // Tries both spellings in turn. Any failure moves on to the second name, and the error returned
  // at the end is that of the last attempt.
  for (const char* name : {"README.md", "readme.md"}) {
    const auto url = repo_raw_base(plugin->repo) + name;
    auto body = http_get_capped(url, services().document_timeout, kReadmeCap);
    if (!body) {
      last = body.error();
      continue;
    }
    // Text that is not UTF-8 is neither cached nor returned. The reported offset counts from zero:
    // for "ab" followed by a stray 0xFF it is 2.
    if (auto fault = utf8_fault(body->bytes)) {
      last = fmt::format("{}: not UTF-8: invalid UTF-8 at byte {}", url, *fault);
      continue;
    }
    // Stores a copy before the next line moves the bytes out; in the opposite order the cache
    // would receive a moved-from string.
    readme_cache_put(id, body->bytes);
    return std::move(body->bytes);
  }
  return util::fail(last);
}

// Compares against an index that may be up to an hour old. The index comes first, so when it
// cannot be loaded the state file is not read.
util::Result<std::vector<PluginUpdate>> plugin_check_updates(const std::filesystem::path& root,
                                                             const std::filesystem::path& state_path) {
  auto index = TRY(load_index(false));
  auto state = TRY(read_state(state_path));
  return compute_updates(*index, installed_versions(root, state));
}

}  // namespace plugins::market
