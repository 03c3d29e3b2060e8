/*
 * Turns session records of two engines, "omp" and "pi", into message records, and lists the
 * session files that hold them. rules() bundles both with the header and remote folder settings.
 * The two engines share read_record and differ only in the engine name it is given, which it uses
 * for reading images, and in the home folder name built from the id. One record at a time goes in,
 * and whatever it yields is appended to `out`.
 */
#include "history/agents/pi_family/rules.hpp"

#include <filesystem>
#include <vector>

#include "engine/agents/pi_family/auth.hpp"
#include "engine/run/event_text.hpp"
#include "engine/run/launch.hpp"
#include "history/discovery_sources.hpp"
#include "history/record_members.hpp"

namespace history::pi_family {

namespace {

using extract::BlockWalk;
using extract::Element;
using extract::Out;
using extract::copy_member;
using extract::first_present;
using extract::is_empty_text;
using extract::join_part_texts;
using extract::member;
using extract::owned;
using extract::record_type;
using extract::str_member;
using extract::str_of;
using extract::to_json_value;
using extract::tool_result_marker;

// Handles only records of type "message", and of those the roles user, assistant and toolResult;
// anything else adds nothing to `out`.
void read_record(std::string_view engine, const Element& record, const RecordOptions& options, Out& out) {
  const bool text_only = options.text_only, image_data = options.image_data;
  if (record_type(record) != "message") return;
  auto ts = owned(str_member(record, "timestamp"));
  auto message = member(record, "message");
  if (!message) return;
  std::string_view role = str_member(*message, "role").value_or("");
  std::optional<dispatch::json> usage;
  if (!text_only) usage = copy_member(*message, "usage");
  auto model = owned(str_member(*message, "model"));
  auto effort_value = first_present(record, {"effort"});
  // The record's own effort goes first, and the message is searched only when the record has none.
  if (!effort_value) effort_value = first_present(*message, {"effort", "thinking_effort"});
  std::optional<std::string> effort = effort_value ? owned(str_of(*effort_value)) : std::nullopt;
  auto content = member(*message, "content");
  bool blocks = content && content->is_array();
  if (role == "user") {
    std::string text;
    std::vector<std::string> images;
    if (blocks) {
      text = join_part_texts(*content, true, "");
      // Without image_data an empty string stands for each image, so the record still tells how
      // many there were.
      if (!text_only)
        for (Element block : extract::elements_of(*content))
          if (auto url = engine::pi_family_auth::pi_family_image_data_url(engine, block))
            images.push_back(image_data ? std::move(*url) : std::string());
    } else if (content) {
      text = engine::content_text(*content);
    }
    // A message of images alone is kept. With text_only no images are gathered, so the same
    // message then gives no record.
    if (is_empty_text(text) && images.empty()) return;
    auto& m = out.emplace_back("user", std::move(text), std::move(ts));
    m.images = std::move(images);
    m.usage = std::move(usage);
  } else if (role == "assistant") {
    // Moves model, effort and usage away, so it may run only once per record; the two calls below
    // lie on separate paths. The timestamp is copied instead.
    auto full = [&](std::string text) {
      auto& m = out.emplace_back("assistant", std::move(text), ts);
      m.model = std::move(model);
      m.effort = std::move(effort);
      m.usage = std::move(usage);
    };
    // Content that is not an array has no blocks to walk: its text becomes one record, or none
    // when it is missing or empty.
    if (!blocks) {
      std::string text = content ? engine::content_text(*content) : std::string();
      if (!is_empty_text(text)) full(std::move(text));
      return;
    }
    // The walk adds its records to `out` itself and leaves the text after the last of them in
    // `pending`, which becomes the closing assistant record.
    BlockWalk walk{out, ts, text_only, {}};
    walk.walk(*content, [](const std::string& name, const Element& block) {
      return engine::title_with_detail(name, owned(str_member(block, "intent")));
    });
    // A turn that ends in a tool call keeps no usage, model or effort.
    if (!is_empty_text(walk.pending)) full(std::move(walk.pending));
  } else if (role == "toolResult") {
    // The marker record has no text or time of its own; the call id ties it to its tool call. With
    // text_only the marker and id are all it carries.
    auto& m = out.emplace_back(std::string(tool_result_marker), std::string(), std::nullopt);
    if (auto id = str_member(*message, "toolCallId")) m.call_id = std::string(*id);
    if (text_only) return;
    std::string text;
    if (blocks) text = join_part_texts(*content, false, "\n");
    else if (content) text = engine::content_text(*content);
    auto details = member(*message, "details");
    // The result has two shapes: the bare text when `details` is missing or null, otherwise an
    // object. Text "ok" with details {"n":1} gives {"text":"ok","details":{"n":1}}.
    if (!details || details->is_null()) m.result = dispatch::json(std::move(text));
    else m.result = dispatch::json{{"text", std::move(text)}, {"details", to_json_value(*details)}};
  }
}

// ---- discovery: the *.jsonl files one folder below <home>/agent/sessions

namespace fs = std::filesystem;
using discovery::detail::entry_name;
using discovery::detail::list_dir;
using discovery::detail::name_parts;

// Looks exactly one folder deep, so a .jsonl file directly in `sessions` or further down is not
// found. The files come in listing order, unsorted.
std::vector<fs::path> session_files(std::string_view home_name) {
  std::vector<fs::path> files;
  list_dir(engine::cli_home_dir(std::nullopt, home_name) / "agent" / "sessions", [&](const fs::directory_entry& folder) {
    list_dir(folder.path(), [&](const fs::directory_entry& entry) {
      auto parts = name_parts(entry_name(entry));
      if (parts && parts->extension == "jsonl") files.push_back(entry.path());
    });
  });
  return files;
}

}  // namespace

// Any id other than "omp" gets the "pi" reader, while the home folder still follows the id given:
// "omp" leads to ".omp".
AgentRules rules(std::string_view id) {
  AgentRules rules;
  // The lambda owns its home name as a string, because `id` is only a view and may be gone when
  // the rule is called.
  rules.session_files = [home = "." + std::string(id)] { return session_files(home); };
  rules.header = SessionHeader{"session"};
  rules.remote_folders = {"/agent/sessions/"};
  if (id == "omp")
    rules.record = [](const Element& record, const RecordOptions& options, Out& out) {
      read_record("omp", record, options, out);
    };
  else
    rules.record = [](const Element& record, const RecordOptions& options, Out& out) {
      read_record("pi", record, options, out);
    };
  return rules;
}

}  // namespace history::pi_family
