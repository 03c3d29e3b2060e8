/*
 * Turns the text printed by two model-listing commands into model records, with compiled-in lists
 * behind them. In both namespaces `local_models` runs the program's "models" command, hands the
 * output to that namespace's `parse_models_output`, and uses `builtin_models` when the command
 * gives nothing or no line parses. The parsers share `lines_of` but expect different shapes: one
 * reads an id and a name divided by a tab, the other looks for a "provider/model" token and
 * derives the name from it.
 */
#include "engine/models/cli_lists.hpp"

#include <algorithm>
#include <set>

#include "engine/models/runner.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace engine::models {

namespace {

// The pieces are views into `text`, which must outlive them. The `<=` in the loop keeps the last
// piece even when it is empty: "a\n" gives "a" and "", and empty text gives one empty line.
// Callers therefore skip blank lines themselves.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

}  // namespace

}  // namespace engine::models

namespace engine::models::agy {

// Only the start of the id counts, in either case: "gpt-oss-120b-medium" gives "openai". Whatever
// matches no prefix, the empty id included, falls to "google".
std::string provider_for_model(std::string_view id) {
  auto lower = util::ascii_lower(id);
  if (lower.starts_with("claude")) return "anthropic";
  if (lower.starts_with("gpt") || lower.starts_with("o1") || lower.starts_with("o3")) return "openai";
  return "google";
}

std::vector<EngineModel> parse_models_output(std::string_view text) {
  std::vector<EngineModel> out;
  std::set<std::string> taken;
  for (auto raw : lines_of(text)) {
    // Trimming comes before the tab search, so a line whose only tab is at its start or end has no
    // tab left and is skipped.
    auto line = util::trim_unicode_space_view(raw);
    auto tab = line.find('\t');
    if (line.empty() || tab == std::string_view::npos) continue;
    auto id = util::trim_unicode_space(line.substr(0, tab));
    // An id with a space inside is taken for prose, not a model. Of repeated ids the first line
    // wins.
    if (id.empty() || id.find(' ') != std::string::npos || !taken.insert(id).second) continue;
    EngineModel m;
    auto name = util::trim_unicode_space(line.substr(tab + 1));
    // A name that merely repeats the id is left absent.
    if (!name.empty() && name != id) m.name = std::move(name);
    m.provider = provider_for_model(id);
    // The id is moved last, since the name comparison and the provider lookup above still read it.
    m.id = std::move(id);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<EngineModel> builtin_models() {
  static const std::pair<const char*, const char*> kRows[] = {
      {"gemini-3.8-flash-high", "Gemini 3.8 Flash (High)"},
      {"gemini-3.8-flash-medium", "Gemini 3.8 Flash (Medium)"},
      {"gemini-3.8-flash-low", "Gemini 3.8 Flash (Low)"},
      {"gemini-3.1-pro-high", "Gemini 3.1 Pro (High)"},
      {"gemini-3.1-pro-low", "Gemini 3.1 Pro (Low)"},
      {"claude-sonnet-4-6", "Claude Sonnet 4.6 (Thinking)"},
      {"claude-opus-4-6-thinking", "Claude Opus 4.6 (Thinking)"},
      {"gpt-oss-120b-medium", "GPT-OSS 120B (Medium)"},
  };
  std::vector<EngineModel> out;
  for (auto& [id, name] : kRows) out.push_back(EngineModel{id, std::string(name), std::nullopt, provider_for_model(id), std::nullopt});
  return out;
}

// A command that fails and one whose output holds no usable line are treated alike: both lead to
// the compiled-in list.
std::vector<EngineModel> local_models() {
  if (auto out = run_model_command(engine_program("agy"), {"models"}, "models"))
    if (auto list = parse_models_output(*out); !list.empty()) return list;
  return builtin_models();
}

}  // namespace engine::models::agy

namespace engine::models::opencode {

namespace {

// ESC "[" and everything up to and including the first character from "@" to
// "~" go; an ESC not followed by "[" stays.
std::string strip_colour(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && !(text[j] >= '@' && text[j] <= '~')) ++j;
      // `j` stands on the closing character and the loop's own increment steps past it, so
      // "\x1b[1;32mok" becomes "ok". An unfinished sequence drops the rest of the text.
      i = j;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// Upper-cases the first ASCII letter of each piece between dashes and keeps the dashes:
// "gpt-5.3-codex" becomes "Gpt-5.3-Codex". Empty pieces pass through, so doubled dashes survive.
std::string capitalised_pieces(std::string_view model) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto dash = model.find('-', pos);
    auto piece = std::string(model.substr(pos, dash == std::string_view::npos ? std::string_view::npos : dash - pos));
    if (!piece.empty() && piece[0] >= 'a' && piece[0] <= 'z') piece[0] = static_cast<char>(piece[0] - 'a' + 'A');
    out += piece;
    if (dash == std::string_view::npos) break;
    out += '-';
    pos = dash + 1;
  }
  return out;
}

}  // namespace

std::vector<EngineModel> parse_models_output(std::string_view text) {
  // The lines and tokens below are views into `plain`, so the stripped text needs a name that
  // lives through the loop.
  const auto plain = strip_colour(text);
  std::vector<EngineModel> out;
  for (auto raw : lines_of(plain)) {
    auto line = util::trim_unicode_space_view(raw);
    std::string_view token;
    std::size_t i = 0;
    // Takes the first blank-separated word that holds a "/", so markers or words before it and
    // columns after it are ignored. A line without such a word adds no entry.
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
      auto start = i;
      while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
      auto candidate = line.substr(start, i - start);
      if (candidate.find('/') != std::string_view::npos) {
        token = candidate;
        break;
      }
    }
    if (token.empty()) continue;
    // The split is at the first slash: "openai/gpt-5.3-codex" gives provider "openai" and name
    // "OpenAI/Gpt-5.3-Codex", while any later slash stays in the model part.
    auto slash = token.find('/');
    auto provider = std::string(token.substr(0, slash));
    std::string label = provider == "openai" ? "OpenAI" : provider == "opencode" ? "OpenCode" : provider;
    EngineModel m;
    m.id = std::string(token);
    m.name = label + "/" + capitalised_pieces(token.substr(slash + 1));
    m.provider = provider;
    out.push_back(std::move(m));
  }
  // One exact id is preferred, and failing that the first "openai/" entry.
  auto preferred = std::find_if(out.begin(), out.end(), [](const EngineModel& m) { return m.id == "openai/gpt-5.3-codex"; });
  if (preferred == out.end())
    preferred = std::find_if(out.begin(), out.end(), [](const EngineModel& m) { return m.id.starts_with("openai/"); });
  // The rotation moves that entry to the front and keeps the order of the rest: a, b, X, c becomes
  // X, a, b, c. The check against `end()` must come first, as `preferred + 1` would be invalid
  // there.
  if (preferred != out.end() && preferred != out.begin()) std::rotate(out.begin(), preferred, preferred + 1);
  return out;
}

std::vector<EngineModel> builtin_models() {
  return fallback_model_entries({
      {"opencode/big-pickle", "Big Pickle"},
      {"opencode/deepseek-v4-flash-free", "DeepSeek V4 Flash Free"},
      {"opencode/laguna-s-2.1-free", "Laguna S 2.1 Free"},
      {"opencode/ling-3.0-flash-free", "Ling 3.0 Flash Free"},
      {"opencode/mimo-v2.5-free", "MiMo V2.5 Free"},
      {"opencode/nemotron-3-ultra-free", "Nemotron 3 Ultra Free"},
      {"opencode/north-mini-code-free", "North Mini Code Free"},
      {"anthropic/claude-fable-5", "Claude Fable 5"},
      {"anthropic/claude-haiku-4-5", "Claude Haiku 4.5"},
      {"anthropic/claude-opus-4-5", "Claude Opus 4.5"},
      {"anthropic/claude-opus-4-6", "Claude Opus 4.6"},
      {"anthropic/claude-opus-4-7", "Claude Opus 4.7"},
      {"anthropic/claude-opus-4-8", "Claude Opus 4.8"},
      {"anthropic/claude-opus-5", "Claude Opus 5"},
      {"anthropic/claude-sonnet-4-5", "Claude Sonnet 4.5"},
      {"anthropic/claude-sonnet-4-6", "Claude Sonnet 4.6"},
      {"anthropic/claude-sonnet-5", "Claude Sonnet 5"},
  });
}

std::vector<EngineModel> local_models() {
  if (auto out = run_model_command(engine_program("opencode"), {"models"}, "models"))
    if (auto list = parse_models_output(*out); !list.empty()) return list;
  return builtin_models();
}

}  // namespace engine::models::opencode
