// Saving the account: verify the key, write Codex's configuration for the
// service into the private home, store the sealed key, publish it to children.
#include <chrono>
#include <fstream>
#include <iterator>

#include "core/context/config.hpp"
#include "orvane/orvane.hpp"
#include "platform/env.hpp"
#include "platform/file_lock.hpp"
#include "platform/file_read.hpp"
#include "settings/atomic_write.hpp"
#include "util/json_member.hpp"
#include "util/toml_edit.hpp"
#include "util/utf8.hpp"

namespace orvane {

json to_json(const SaveOutcome& o) {
  json out = json::object();
  out["state"] = to_json(o.state);
  out["verified"] = o.verified;
  out["verify_error"] = util::json_or_null<json>(o.verify_error);
  return out;
}

std::string render_codex_config(std::string_view model, std::string_view base_url) {
  // Quoted as TOML basic strings: ordinary values read as the plain text would,
  // and a quote or a line break cannot add keys.
  const auto q = [](std::string_view v) { return toml_edit::quote(v, toml_edit::HexDigits::lower); };
  std::string s;
  s += kGeneratedMarker;
  s += "，请勿手动修改（在客户端里「设置 → 账号与密钥」即可改）。\n";
  s += "# 换成自己的上游时，直接改这个文件或删掉它。\n";
  s += "\n";
  s += "model = " + q(model) + "\n";
  s += "model_reasoning_effort = \"high\"\n";
  s += "model_provider = \"orvane\"\n";
  s += "approval_policy = \"never\"\n";
  s += "sandbox_mode = \"workspace-write\"\n";
  s += "\n";
  s += "[windows]\n";
  s += "sandbox = \"unelevated\"\n";
  s += "\n";
  s += "[model_providers.orvane]\n";
  s += "name = \"Orvane\"\n";
  s += "base_url = " + q(base_url) + "\n";
  s += "env_key = \"ORVANE_API_KEY\"\n";
  s += "wire_api = \"responses\"\n";
  return s;
}

namespace {

bool starts_with_http_status(const std::string& message, std::string_view code) {
  return message.starts_with(std::string("HTTP ") + std::string(code));
}

struct Verification {
  bool verified = false;
  std::optional<std::string> error;
};

// A 401 or 403 ends the save; every other failure is only reported.
util::Result<Verification> verify(const std::string& base_url, const std::string& key) {
  Request req;
  req.timeout = std::chrono::seconds(8);
  req.base_url = base_url;
  req.key = key;
  req.path = "/models";
  auto models = request_json(req);
  if (models) return Verification{true, std::nullopt};
  if (starts_with_http_status(models.error(), "401") || starts_with_http_status(models.error(), "403"))
    return util::fail(models.error());
  if (!starts_with_http_status(models.error(), "404")) return Verification{false, models.error()};
  req.path = "/usage";
  auto usage = request_json(req);
  if (usage) return Verification{true, std::nullopt};
  if (starts_with_http_status(usage.error(), "401") || starts_with_http_status(usage.error(), "403"))
    return util::fail(usage.error());
  if (starts_with_http_status(usage.error(), "404")) return Verification{false, "上游没有提供校验接口"};
  return Verification{false, usage.error()};
}

// The text to write: a file of ours that parses keeps what others added to it
// (MCP servers, entries of `codex mcp add`); only the generator's keys change.
std::string next_config_text(const std::optional<std::string>& existing, const std::string& model,
                             const std::string& base_url) {
  auto fresh = render_codex_config(model, base_url);
  if (!existing || existing->find(kGeneratedMarker) == std::string::npos) return fresh;
  auto doc = toml_edit::Document::parse(*existing);
  if (!doc) return fresh;
  const std::pair<toml_edit::Path, std::string> owned[] = {
      {{"model"}, model},
      {{"model_reasoning_effort"}, "high"},
      {{"model_provider"}, "orvane"},
      {{"approval_policy"}, "never"},
      {{"sandbox_mode"}, "workspace-write"},
      {{"windows", "sandbox"}, "unelevated"},
      {{"model_providers", "orvane", "name"}, "Orvane"},
      {{"model_providers", "orvane", "base_url"}, base_url},
      {{"model_providers", "orvane", "env_key"}, "ORVANE_API_KEY"},
      {{"model_providers", "orvane", "wire_api"}, "responses"},
  };
  for (const auto& [path, value] : owned)
    if (!doc->set(path, value)) return fresh;
  return doc->text();
}

}  // namespace

util::Result<SaveOutcome> save(const Locations& where, const SaveArgs& args) {
  auto stored = load_stored_key(where.stored_key);

  std::string key;
  auto given = util::trim_unicode_space(args.key.value_or(""));
  if (!given.empty()) {
    if (!given.starts_with(context::kOrvaneKeyPrefix))
      return util::fail("密钥一般以 " + std::string(context::kOrvaneKeyPrefix) + " 开头，检查一下是不是复制全了");
    key = std::move(given);
  } else {
    auto resolved = resolve_api_key(where.key_file, stored);
    if (!resolved) return util::fail("还没有保存密钥");
    key = std::move(*resolved);
  }

  auto model = util::trim_unicode_space(args.model.value_or(""));
  if (model.empty()) model = std::string(kDefaultModel);

  auto base_url = normalize_base_url(args.base_url.value_or(""));
  if (!base_url.starts_with("https://") && !base_url.starts_with("http://"))
    return util::fail("上游地址要以 https:// 或 http:// 开头");

  auto verification = TRY(verify(base_url, key));

  std::error_code ec;
  fs::create_directories(where.codex_home, ec);
  if (ec) return util::fail("创建 ~/.codex 失败：" + ec.message());

  {
    const auto config = where.codex_config();
    auto held = platform::lock_file(config);
    // Codex and the user rewrite this file too: read, changed and replaced as one step.
    auto edit = [&](const std::optional<std::string>& existing) -> util::Result<std::optional<std::string>> {
      // Any file without the marker is the user's, even one that is not UTF-8: it
      // is replaced below, so it is kept as a backup first.
      if (existing && existing->find(kGeneratedMarker) == std::string::npos) {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
        auto backup = where.codex_home / (std::string(kBackupPrefix) + std::to_string(secs < 0 ? 0 : secs));
        std::error_code bec;
        fs::copy_file(config, backup, fs::copy_options::overwrite_existing, bec);  // a failed backup is ignored
      }
      return next_config_text(existing && util::valid_utf8(*existing) ? existing : std::nullopt, model, base_url);
    };
    settings::SharedRewriteOptions options;
    options.max_bytes = platform::file_read::kMaxDocumentBytes;
    if (auto w = settings::rewrite_shared_file(config, edit, settings::message_of, options); !w)
      return util::fail("写入配置失败：" + w.error());
  }

  auto sealed = protect_key(where.key_file, key);
  if (!sealed) return util::fail("保存密钥失败：" + sealed.error());
  StoredKey record{"", *sealed, model, base_url};
  if (auto w = write_stored_key(where.stored_key, record); !w) return util::fail("保存密钥失败：" + w.error());

  platform::env::set("ORVANE_API_KEY", key);
  return SaveOutcome{current_state(where), verification.verified, verification.error};
}

}  // namespace orvane
