#include "history/agents/claude/rules.hpp"

#include <cctype>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/run/launch.hpp"
#include "history/block_records.hpp"
#include "history/discovery_sources.hpp"
#include "history/record_skim.hpp"
#include "history/text_cleanup.hpp"

namespace history::claude {

void push_project_dir(std::vector<std::filesystem::path>& candidates, std::set<std::string>& seen,
                      const std::filesystem::path& base, const std::string& workspace_path) {
  if (workspace_path.empty()) return;
  if (!seen.insert(workspace_path).second) return;
  std::string name;
  for (size_t i = 0; i < workspace_path.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(workspace_path[i]);
    if (std::isalnum(c) && c < 0x80) {
      name.push_back(char(c));
    } else if (c < 0x80 || (c & 0xC0) == 0xC0) {
      name.push_back('-');  // one "-" per character, whatever its byte count
    }
  }
  candidates.push_back(base / name);
}

namespace {

using extract::BlockRecordMembers;
using extract::Element;
using extract::Out;
namespace od = skim::od;
using simdjson::SUCCESS;

// Image data shorter than this is parsed as it is.
constexpr std::size_t image_data_cut_from = 256;
// A cut string's text in the line and its value once parsed: one character,
// so that the record still tells an image from an empty data string.
constexpr std::string_view cut_text = "\\u0000";
constexpr std::string_view cut_value{"\0", 1};

// The element "<name>...</name>" removed once, from its opening tag to the end
// of its closing tag; the text stays when either tag is missing.
void remove_element(std::string& text, std::string_view name) {
  std::string open = "<" + std::string(name) + ">";
  std::string close = "</" + std::string(name) + ">";
  auto start = text.find(open);
  if (start == std::string::npos) return;
  auto end = text.find(close, start + open.size());
  if (end == std::string::npos) return;
  text.erase(start, end + close.size() - start);
}

// join_part_texts(parts, true, ""), copied only where more than one part has
// text: a view into the record or into `storage`.
std::string_view text_parts_joined(const Element& parts, std::string& storage) {
  std::optional<std::string_view> only;
  static constexpr std::string_view names[2] = {"type", "text"};
  for (Element part : extract::elements_of(parts)) {
    std::optional<Element> found[2];
    extract::members_of(part, names, found);
    if (!found[0] || extract::str_of(*found[0]) != std::optional<std::string_view>("text")) continue;
    auto text = found[1] ? extract::str_of(*found[1]) : std::nullopt;
    if (!text) continue;
    if (!only) {
      only = text;
      continue;
    }
    if (storage.empty()) storage.assign(*only);
    storage.append(*text);
  }
  if (!storage.empty()) return storage;
  return only.value_or(std::string_view());
}

// Strings equal to the cut value anywhere in the value, keys included.
std::size_t cut_values_within(const Element& value) {
  using simdjson::dom::element_type;
  std::size_t n = 0;
  switch (value.type()) {
    case element_type::OBJECT:
      for (auto [key, member] : extract::fields_of(value)) n += (key == cut_value) + cut_values_within(member);
      break;
    case element_type::ARRAY:
      for (Element item : extract::elements_of(value)) n += cut_values_within(item);
      break;
    case element_type::STRING: n = value.get_string().value_unsafe() == cut_value; break;
    default: break;
  }
  return n;
}

// Cut values where the rules read only whether the string is empty: the
// `data` of the `source` of a message content block whose `type` is
// "image", each found as the rules find it.
std::size_t cut_values_as_image_data(const Element& record) {
  auto message = extract::member(record, "message");
  if (!message) return 0;
  auto content = extract::member(*message, "content");
  if (!content || !content->is_array()) return 0;
  std::size_t n = 0;
  for (Element block : extract::elements_of(*content)) {
    if (extract::str_member(block, "type") != std::optional<std::string_view>("image")) continue;
    auto source = extract::member(block, "source");
    if (source && extract::str_member(*source, "data") == std::optional<std::string_view>(cut_value)) ++n;
  }
  return n;
}

// Claude Code writes records around local slash commands that are not part
// of the conversation; the reader skips them, remembering a caveat across
// records.
class Reader final : public RecordReader {
 public:
  using RecordReader::RecordReader;

  void parse(const Element& record, Out& out) override;
  bool gives_nothing(std::string_view line) override;
  std::string_view without_image_data(std::string_view line) override;
  bool cuts_hold(const Element& record) const override {
    if (!skim_ || skim_->cuts == 0) return true;
    return cut_values_within(record) == skim_->cuts && cut_values_as_image_data(record) == skim_->cuts;
  }
  bool carried() const override { return after_caveat_; }
  void carry(bool state) override { after_caveat_ = state; }

 private:
  struct Skim {
    od::parser parser;
    std::string cut;        // the line with its image data cut out
    std::size_t cuts = 0;   // strings cut in it
  };
  Skim& skim() {
    if (!skim_) skim_ = std::make_unique<Skim>();
    return *skim_;
  }

  bool after_caveat_ = false;
  std::unique_ptr<Skim> skim_;
};

void Reader::parse(const Element& record, Out& out) {
  static constexpr std::string_view stdout_open = "<local-command-stdout>";
  static constexpr std::string_view stdout_close = "</local-command-stdout>";
  const BlockRecordMembers found(record);
  auto pass = [&] { extract::block_record(found, options_, out); };
  if (found.record_type() != "user") return pass();
  if (!found.in_record[BlockRecordMembers::message]) return pass();
  std::string joined;
  std::string_view text;
  if (auto& content = found.in_message[BlockRecordMembers::content]; content && content->is_array())
    text = text_parts_joined(*content, joined);
  else if (content)
    text = joined = engine::content_text(*content);
  std::string_view t = util::trim_unicode_space_view(text);
  if (t.starts_with("<local-command-caveat>")) {
    after_caveat_ = true;
    return;
  }
  if (t.size() >= stdout_open.size() + stdout_close.size() && t.starts_with(stdout_open) && t.ends_with(stdout_close)) {
    auto inner = t.substr(stdout_open.size(), t.size() - stdout_open.size() - stdout_close.size());
    if (inner.find(stdout_open) == std::string_view::npos) return;
  }
  if (!after_caveat_ || t.empty()) return pass();
  if (slash_command_text(t)) {
    std::string rest(t);
    for (auto name : {"command-message", "command-name", "command-args"}) remove_element(rest, name);
    if (extract::is_empty_text(rest)) return;
  }
  if (found.meta()) return;
  after_caveat_ = false;
  return pass();
}

// Only a summary's read skims: a user record whose content is only tool
// results gives it nothing (the results are not read, no text is there).
bool Reader::gives_nothing(std::string_view line) {
  if (!options_.text_only) return false;
  od::document doc;
  od::object record;
  if (!skim::top_object(skim().parser, line, doc, record)) return false;
  // One pass over the record's members, in the order written: the first
  // `type` and the first `message`.
  std::optional<std::string_view> type;
  bool seen_type = false, seen_message = false, all_results = true;
  for (auto field : record) {
    std::string_view name;
    if (field.unescaped_key().get(name) != SUCCESS) return false;
    od::value value;
    if (field.value().get(value) != SUCCESS) return false;
    if (name == "type" && !seen_type) {
      seen_type = true;
      if (!skim::string_of(value, type)) return false;
      if (type != std::optional<std::string_view>("user")) return false;
    } else if (name == "message" && !seen_message) {
      seen_message = true;
      od::json_type kind;
      if (value.type().get(kind) != SUCCESS || kind != od::json_type::object) return false;
      od::object message;
      if (value.get_object().get(message) != SUCCESS) return false;
      bool found = false;
      bool ok = skim::with_member(message, "content", found, [&](od::value& content) {
        od::array blocks;
        if (content.get_array().get(blocks) != SUCCESS) return false;
        for (auto block : blocks) {
          od::value b;
          if (block.get(b) != SUCCESS) return false;
          std::optional<std::string_view> block_type;
          if (!skim::type_member(b, block_type)) return false;
          if (block_type != std::optional<std::string_view>("tool_result")) all_results = false;
        }
        return true;
      });
      if (!ok || !found) return false;
    }
  }
  return type == std::optional<std::string_view>("user") && seen_message && all_results;
}

std::string_view Reader::without_image_data(std::string_view line) {
  if (options_.image_data || line.size() < image_data_cut_from) return line;
  // Every long plain string after a `"data":` is cut, found by its quotes
  // alone; whether each was image data is told from the parsed record
  // (cuts_hold), and the line is parsed as it is where one was not.
  static constexpr std::string_view data_key = "\"data\":\"";
  auto& s = skim();
  auto& cut = s.cut;
  s.cuts = 0;
  const char* p = line.data();
  const std::size_t size = line.size();
  std::size_t copied = 0, at = 0;
  while (at < size) {
    std::size_t q = skim::find(p, at, size, data_key);
    if (q == size) break;
    std::size_t begin = q + data_key.size();
    std::size_t end = skim::plain_run_end(p, begin, size);
    if (end < size && p[end] == '"' && end - begin >= image_data_cut_from) {
      if (s.cuts++ == 0) cut.clear();
      cut.append(line.substr(copied, begin - copied)).append(cut_text);
      copied = end;
    }
    at = end;
  }
  if (s.cuts == 0) return line;
  cut.append(line.substr(copied));
  cut.reserve(cut.size() + simdjson::SIMDJSON_PADDING);
  return cut;
}

void record(const Element& r, const RecordOptions& options, Out& out) { extract::block_record(r, options, out); }

// The sessions of a workspace's project folder, each "<id>.jsonl" but the history.
void workspace_sessions(const std::filesystem::path& projects, const std::string& workspace,
                        std::vector<discovery::FoundSession>& out) {
  std::vector<std::filesystem::path> folders;
  std::set<std::string> taken, ids;
  for (auto& name : discovery::detail::candidate_names(workspace)) push_project_dir(folders, taken, projects, name);
  discovery::detail::project_folder_sessions(folders, workspace, "claude", true, ids, out);
}

}  // namespace

AgentRules rules() {
  AgentRules rules;
  rules.workspace_finder =
      finder_over([] { return engine::cli_home_dir("CLAUDE_CONFIG_DIR", ".claude") / "projects"; }, workspace_sessions);
  rules.record = record;
  rules.remote_folders = {"/projects/"};
  rules.reader = [](bool text_only) -> std::unique_ptr<RecordReader> { return std::make_unique<Reader>(text_only); };
  return rules;
}

}  // namespace history::claude
