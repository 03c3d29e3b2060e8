// The deploy pack: README.txt, wrangler.toml and the Worker's source in one
// stored ZIP archive under the folder "pallix-relay/".
#include <array>
#include <cstring>

#include "core/context/config.hpp"
#include "relay/deploy.hpp"
#include "relay/relay.hpp"
#include "relay/worker.hpp"
#include "settings/atomic_write.hpp"
#include "util/stored_zip.hpp"
#include "util/toml_edit.hpp"
#include "util/utf8.hpp"

namespace relay {

// The steps name files and the RELAY_KEY entry that deploy_pack_wrangler_toml and
// deploy_pack_bytes produce, so a rename there has to be repeated in this text, in both languages.
std::string deploy_pack_readme() {
  // A std::string, because "+" cannot join two literals: the neighbouring literals merge first,
  // then the domain is added between the merged blocks.
  const std::string domain(context::kWorkersDomain);
  return "Pallix 外网穿透 · 中继部署包\n"
         "Pallix relay deploy pack\n"
         "\n"
         "【部署步骤 / Steps】\n"
         "1. 安装 Node.js 16.17 或更新版本（只是为了使用 npx wrangler）。\n"
         "   Install Node.js 16.17 or newer (only to get npx wrangler).\n"
         "2. 在本文件夹运行 npx wrangler login，在浏览器里授权一次。\n"
         "   In this folder run npx wrangler login and authorize once in the browser.\n"
         "3. 运行 npx wrangler deploy，它会打印 Worker 在你账号 " + domain + " 子域上的地址。\n"
         "   Run npx wrangler deploy; it prints the Worker's address on your account's " + domain + " subdomain.\n"
         "4. 在 Pallix 里打开 设置 → 远程访问 → 外网访问，把这个地址填为中转地址，把 wrangler.toml 里的 RELAY_KEY 填为中转密钥。\n"
         "   In Pallix open Settings → Remote access → Outbound (\"外网访问\"); enter that address as the relay URL\n"
         "   and the RELAY_KEY of wrangler.toml as the relay key.\n"
         "5. 点「连接中转」，然后在手机上打开这个地址，进入授权页，输入 Pallix 显示的 8 位配对码。\n"
         "   Press \"连接中转\" (connect relay), then open the address on your phone, reach the authorization page\n"
         "   and enter the 8-character pairing key that Pallix shows.\n"
         "\n"
         "【包里有什么 / What's inside】\n"
         "- src/index.js：Worker 源码\n"
         "  src/index.js: the Worker source\n"
         "- wrangler.toml：部署配置（Durable Object 绑定和 RELAY_KEY）\n"
         "  wrangler.toml: deploy configuration (the Durable Object binding and RELAY_KEY)\n"
         "\n"
         "【说明 / Notes】\n"
         "- 不要把 RELAY_KEY 告诉别人：它是桌面端和 Worker 共享的密钥。\n"
         "  Do not pass RELAY_KEY on: it is the secret shared by the desktop and the Worker.\n"
         "- 换了新密钥，手机需要重新配对。\n"
         "  A new key means pairing the phone again.\n"
         "- 如果 " + domain + " 无法访问，可以给 Worker 绑定自定义域名（Settings → Domains & Routes → Add custom domain），\n"
         "  再把这个域名填为中转地址；中转地址随时可以修改。\n"
         "  Where " + domain + " cannot be reached, bind a custom domain to the Worker\n"
         "  (Settings → Domains & Routes → Add custom domain) and enter that domain as the relay URL, which stays editable.\n";
}

// The main path has to match the place of the source in the archive, and the binding, class and
// migration tag match worker_metadata, so both ways of deploying set up the same Worker. RELAY_KEY
// must stay below the [vars] header, since a TOML key belongs to the last table opened above it.
std::string deploy_pack_wrangler_toml(std::string_view key) {
  // The key is free text: written as an escaped TOML string, nothing in it can
  // end the value and add keys of its own.
  return "name = \"pallix-relay\"\n"
         "main = \"src/index.js\"\n"
         "compatibility_date = \"2025-01-01\"\n"
         "\n"
         "# Durable Object: one instance per relay key owns the desktop's socket.\n"
         "[[durable_objects.bindings]]\n"
         "name = \"RELAY\"\n"
         "class_name = \"Relay\"\n"
         "\n"
         "[[migrations]]\n"
         "tag = \"v1\"\n"
         "new_sqlite_classes = [\"Relay\"]\n"
         "\n"
         "[vars]\n"
         "# 与 Pallix「中转密钥」保持一致 / must match the key field in Pallix.\n"
         "# 部署后也可在控制台 Variables 里修改，改完无需重新部署。\n"
         "RELAY_KEY = " + toml_edit::quote(key) + "\n";
}

// The entries carry a fixed date instead of the clock's, so the time of writing does not show in
// the archive.
std::string deploy_pack_bytes(std::string_view key) {
  const std::string readme = deploy_pack_readme();
  const std::string toml = deploy_pack_wrangler_toml(key);
  // The common folder prefix makes the pack unpack into one folder, where wrangler.toml finds
  // src/index.js beside it.
  const std::array<util::zip::StoredEntry, 3> entries{{
      {"pallix-relay/README.txt", readme},
      {"pallix-relay/wrangler.toml", toml},
      {"pallix-relay/src/index.js", WORKER_SOURCE},
  }};
  // Three small texts: far inside the format's limits.
  return MUST(util::zip::write_stored(entries, {0, util::zip::dos_date(2025, 1, 1)}));
}

// The key in the file and the key returned are the same trimmed text: " abc " is written and
// answered as "abc". An absent or blank one is replaced by a generated key.
util::Result<std::string> write_deploy_pack(std::string_view path, std::optional<std::string_view> key_arg) {
  std::string key = key_arg ? util::trim_unicode_space(*key_arg) : std::string();
  if (key.empty()) key = generate_relay_key();
  // The archive is complete in memory before the target path is touched.
  const std::string bytes = deploy_pack_bytes(key);
  // The pack holds the key: a new file is the owner's alone.
  auto written = settings::write_bytes_atomic_reporting(std::filesystem::path(std::string(path)), bytes,
                                                        settings::AtomicWriteOptions{.owner_only = true});
  // A nonzero system error number is turned into its text; with zero there is none, and the
  // writer's own message is used.
  if (!written) {
    const auto& failure = written.error();
    return util::fail("failed to write " + std::string(path) + ": " +
                      (failure.error != 0 ? std::string(std::strerror(failure.error)) : failure.message));
  }
  // Reached only after the write succeeded, so a generated key is not reported for a pack that was
  // not written.
  return key;
}

}  // namespace relay
