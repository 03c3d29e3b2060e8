/*
 * Turns DSH's transcript records into user and assistant messages, finds the transcripts on disk
 * and tells how a session is recognised and deleted. One name parser decides what counts as a
 * transcript. Discovery and the folder check both go through it, so a name it rejects is neither
 * listed nor taken for a session. The functions keep no state between calls and reach the rest of
 * the history only through the table that rules() fills.
 */
#include "history/agents/dsh/rules.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/run/launch.hpp"
#include "history/discovery.hpp"
#include "history/discovery_sources.hpp"
#include "history/record_members.hpp"
#include "history/removal.hpp"
#include "util/json_member.hpp"
#include "util/utf8.hpp"

namespace history::dsh {

std::optional<std::uint32_t> session_file_version(std::string_view name) {
  static constexpr std::string_view suffix = ".jsonl.zstd", versioned = "session.v";
  if (!name.ends_with(suffix)) return std::nullopt;
  name.remove_suffix(suffix.size());
  if (name == "session") return 0;
  if (!name.starts_with(versioned)) return std::nullopt;
  std::string_view digits = name.substr(versioned.size());
  // A leading zero is refused so that each version has one spelling: "session.v0" is no second
  // name for version 0, and "session.v07" does not pass for 7.
  if (digits.empty() || digits[0] == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so value is within 32 bits before the next multiplication and the
    // 64-bit sum cannot wrap. "4294967295" passes, "4294967296" is refused at its last digit.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

namespace {

using extract::Element;
using extract::Out;
using extract::content_of;
using extract::integer_time;
using extract::is_empty_text;
using extract::join_part_texts;
using extract::member;
using extract::record_type;

// Records of other types add nothing, and a record without data counts as one with empty text.
void read_record(const Element& record, const RecordOptions&, Out& out) {
  auto type = record_type(record);
  auto ts = integer_time(record, "time");
  auto data = member(record, "data");
  if (type == "user/message") {
    std::string text = data ? content_of(*data, "content") : std::string();
    auto trimmed = util::trim_unicode_space_view(text);
    // The trimmed view points into text and serves only these tests, so it must be used before
    // text is moved away. The message itself keeps its outer whitespace.
    if (trimmed.empty() || trimmed.starts_with("<system-reminder>") || trimmed.starts_with("Current runtime context"))
      return;
    out.emplace_back("user", std::move(text), std::move(ts));
  } else if (type == "assistant/message") {
    std::string text;
    if (data)
      if (auto message = member(*data, "message")) {
        auto content = member(*message, "content");
        if (content && content->is_array()) text = join_part_texts(*content, true, "");
        else if (content) text = engine::content_text(*content);
      }
    if (is_empty_text(text)) return;
    out.emplace_back("assistant", std::move(text), std::move(ts));
  }
}

// A session record of a subagent: its origin says so, or it was delegated
// (a depth above 0 that fits 64 signed bits).
bool subagent_header(const nlohmann::json& header) {
  // An origin of any other value does not settle the matter; the depth is still looked at.
  if (auto* origin = util::json_member(header, "origin");
      origin && origin->is_string() && origin->get_ref<const std::string&>() == "subagent")
    return true;
  auto* depth = util::json_member(header, "delegationDepth");
  if (!depth) return false;
  // The unsigned case has to come first, because is_number_integer() is true for unsigned numbers
  // as well. A depth of 9223372036854775808 is one too large and answers false, as does a fraction
  // such as 1.5, which reaches the last return.
  if (depth->is_number_unsigned()) {
    auto v = depth->get<std::uint64_t>();
    return v > 0 && v <= std::uint64_t(INT64_MAX);
  }
  if (depth->is_number_integer()) return depth->get<std::int64_t>() > 0;
  return false;
}

// The folder itself is not consulted: the transcript must exist as a file and bear a name that the
// version parser accepts.
bool holds_session(const std::filesystem::path&, const std::filesystem::path& transcript) {
  return removal::is_file(transcript) && session_file_version(transcript.filename().native()).has_value();
}

std::vector<std::filesystem::path> session_roots() {
  return {engine::cli_home_dir("DSH_HOME", ".dsh") / "sessions"};
}

// ---- discovery: in each session folder, its newest transcript

namespace fs = std::filesystem;
using discovery::detail::entry_name;
using discovery::detail::is_file;
using discovery::detail::list_dir;

std::vector<fs::path> session_files() {
  std::vector<fs::path> files;
  for (auto& root : session_roots()) {
    list_dir(root, [&](const fs::directory_entry& group) {
      list_dir(group.path(), [&](const fs::directory_entry& session) {
        std::optional<fs::path> chosen;
        std::uint32_t best = 0;
        list_dir(session.path(), [&](const fs::directory_entry& entry) {
          std::string name = entry_name(entry);
          if (!util::valid_utf8(name)) return;
          auto version = session_file_version(name);
          if (!version || !is_file(entry.path())) return;
          // The test of chosen lets version 0 in, since 0 is not above the starting best of 0.
          // Versions compare as numbers: of session.jsonl.zstd, session.v9.jsonl.zstd and
          // session.v10.jsonl.zstd, the last is kept.
          if (!chosen || *version > best) {
            chosen = entry.path();
            best = *version;
          }
        });
        if (chosen) files.push_back(std::move(*chosen));
      });
    });
  }
  return files;
}

}  // namespace

AgentRules rules() {
  AgentRules rules;
  rules.session_files = session_files;
  rules.session_roots = session_roots;
  rules.record = read_record;
  rules.session_folder = SessionFolder{0, holds_session};
  rules.remote_folders = {"/sessions/", "/session/"};
  // The session folder's other transcripts go too, and the folder once empty.
  rules.remote_delete_more = [](std::string_view quoted) {
    // The path goes in as it stands, so it must already be quoted for the shell. With rm -f a
    // pattern that matches no file is no error, while a real failure ends the script with its
    // status. A failing rmdir is ignored, because a folder that still holds other files is meant
    // to stay.
    return fmt::format(
        "\ndir=$(dirname -- {0}) || exit $?"
        "\nrm -f -- \"$dir\"/session.jsonl.zstd \"$dir\"/session.v*.jsonl.zstd || exit $?"
        "\nrmdir -- \"$dir\" 2>/dev/null || true",
        quoted);
  };
  rules.compressed = true;
  rules.header = SessionHeader{"session", nullptr, subagent_header};
  return rules;
}

}  // namespace history::dsh
