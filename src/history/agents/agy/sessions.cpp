/*
 * Loads the agent's own lists of conversations and matches them to a workspace. read_source fills
 * a Source from the summaries database and the JSON list of last conversations, turning folders
 * into path keys; workspace_sessions then compares those keys with the workspace's and gives the
 * conversations whose file exists. Both lists go through plain_file_name first, because ids later
 * become file paths.
 */
#include "history/agents/agy/sessions.hpp"

#include <unordered_set>

#include <nlohmann/json.hpp>

#include "engine/agents/agy/adapter.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace history::agy {

namespace fs = std::filesystem;
using discovery::FoundSession;
using discovery::key_within;
using discovery::path_key;
using discovery::read_text_pair_row;
using discovery::detail::for_each_row;
using discovery::detail::open_agent_db;
using discovery::detail::read_utf8_file;

bool plain_file_name(std::string_view id) {
  // The length 3 keeps the NUL in the set; without it the literal would end before that character.
  return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

util::Status read_source(Source& source) {
  fs::path home = engine::agy_home_dir();
  util::Status read;
  source.conversations = home / "conversations";
  // An id names the file conversations/<id>.db, which deleting the session
  // removes: an id that is not a plain file name could name any .db file.
  if (auto db = open_agent_db(home / "conversation_summaries.db")) {
    read = for_each_row(*db, "SELECT conversation_id, workspace_uris FROM conversation_summaries", [&](SQLite::Statement& q) {
      auto row = read_text_pair_row(q);
      if (!row || util::trim_unicode_space(row->first).empty() || !plain_file_name(row->first)) return;
      auto uris = nlohmann::json::parse(row->second, nullptr, false);
      if (!uris.is_array()) return;
      Summary summary{std::move(row->first), {}};
      for (auto& uri : uris) {
        // One member that is not a string drops the whole summary, since it is stored only after
        // the loop.
        if (!uri.is_string()) return;
        std::string_view text = uri.get_ref<const std::string&>();
        if (text.starts_with("file://"))
          summary.folders.push_back(path_key(util::lossy_utf8(util::url::percent_decode(text.substr(7)))));
      }
      source.summaries.push_back(std::move(summary));
    });
  }
  if (auto text = read_utf8_file(home / "cache" / "last_conversations.json")) {
    // The ordered type keeps the members as the file lists them, and workspace_sessions gives ids
    // in that order.
    auto doc = nlohmann::ordered_json::parse(*text, nullptr, false);
    if (doc.is_object()) {
      for (auto& [key, value] : doc.items()) {
        if (!value.is_string()) continue;
        std::string id = util::trim_unicode_space(value.get_ref<const std::string&>());
        if (id.empty() || !plain_file_name(id)) continue;
        source.last.emplace_back(path_key(key), std::move(id));
      }
    }
  }
  // Tells of the summaries query alone; a missing or unparsable JSON list just leaves `last`
  // empty.
  return read;
}

void workspace_sessions(Source& source, const std::string& workspace, std::vector<FoundSession>& out) {
  std::vector<std::string> ids;
  std::unordered_set<std::string> taken;
  std::string wkey = path_key(workspace);
  for (auto& summary : source.summaries) {
    for (auto& folder : summary.folders) {
      if (!key_within(folder, wkey)) continue;
      // An id in both lists, or in two summaries, is given once, at its first place.
      if (taken.insert(summary.id).second) ids.push_back(summary.id);
      break;
    }
  }
  for (auto& [key, id] : source.last)
    if (key_within(key, wkey) && taken.insert(id).second) ids.push_back(id);
  for (auto& id : ids) {
    fs::path file = source.conversations / (id + ".db");
    if (source.files.exists(file)) out.push_back({id, workspace, std::move(file), "agy"});
  }
}

}  // namespace history::agy
