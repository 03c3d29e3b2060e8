// Searching the message texts of every indexed session: one hit per session,
// with a snippet whose matching text is marked. Words of three or more
// characters go through the trigram full-text table; a query with a shorter
// word is matched by LIKE, over the candidates that the trigram table and the
// tail indexes give or, where they are too many to be worth it, over the
// sessions newest first.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/dispatch.hpp"
#include "history/snippet.hpp"
#include "util/result.hpp"

namespace db { class Db; }

namespace history::search {

struct MessageSearchHit {
  std::string engine;
  std::string session_id;
  std::string workspace_path;
  std::optional<std::string> workspace_name;
  std::string title;
  std::optional<std::string> custom_title;
  std::optional<std::int64_t> updated_at;
  std::string role;
  std::vector<SnippetPart> snippet;
};

struct MessageSearchPage {
  std::vector<MessageSearchHit> hits;
  bool has_more = false;
  std::int64_t pending = 0;
  std::uint64_t elapsed_us = 0;
  std::int64_t total_messages = 0;
};

void to_json(dispatch::json& j, const SnippetPart& part);
void to_json(dispatch::json& j, const MessageSearchHit& hit);
// {hits, hasMore, pending, elapsedUs, totalMessages}
void to_json(dispatch::json& j, const MessageSearchPage& page);

// The word as one FTS5 phrase: quoted, its own quotes doubled.
std::string fts_phrase(std::string_view word);
// "%word%" with "%", "_" and "\" escaped by a backslash.
std::string like_pattern(std::string_view word);
// The first start position of `needle` in `haystack`; nothing when absent.
std::optional<std::size_t> find_chars(const std::u32string& haystack, const std::u32string& needle);
// The snippet of a LIKE hit: a window of at most 180 characters around the
// first match of any folded word, every match marked.
std::vector<SnippetPart> like_snippet(std::string_view text, const std::vector<std::u32string>& folded_words);

util::Result<MessageSearchPage> query(db::Db& db, std::string_view text, std::optional<std::uint32_t> limit,
                                      std::optional<std::uint32_t> offset);

// After a search: once no other has followed for two seconds, the search's
// connections close, and their caches go back.
void release_when_idle(const std::shared_ptr<db::Db>& db);

// Each full-text match of the words with its rank, by rowid: the values bm25()
// gives, which order the search's pages, found as the search finds them.
util::Result<std::vector<std::pair<std::int64_t, double>>> match_ranks(db::Db& db, std::string_view text);
// How many times a phrase's matches were read from the full-text index's own
// pages rather than walked through FTS5: for tests to see which path answered.
std::uint64_t index_phrase_reads();
// How many rankings kept only a phrase's best matches, how many walks ran
// past what one kept and so ranked every match after it, and how many
// rankings were answered by those an earlier search of the same state held:
// for tests to see which plan answered.
struct BestMatchRankings {
  std::uint64_t kept = 0, ran_past = 0, held = 0;
};
BestMatchRankings best_match_rankings();

}  // namespace history::search
