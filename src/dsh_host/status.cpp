// The host status the front end shows: the program's version, the endpoint,
// whether a host answers there and whether this application started it.
#include <future>

#include "dsh_host/credentials.hpp"
#include "dsh_host/endpoint.hpp"
#include "dsh_host/manager.hpp"
#include "dsh_host/rpc.hpp"
#include "util/json_member.hpp"
#include "util/utf8.hpp"

namespace dsh_host {

namespace {


}  // namespace

json to_json(const DshHostStatus& s) {
  json out = json::object();
  out["installed"] = s.installed;
  out["version"] = util::json_or_null<json>(s.version);
  out["host"] = s.host;
  out["port"] = s.port;
  out["origin"] = s.origin;
  out["autoStart"] = s.auto_start;
  out["running"] = s.running;
  out["ownership"] = util::json_or_null<json>(s.ownership);
  out["describe"] = s.describe ? *s.describe : json(nullptr);
  out["webUrl"] = util::json_or_null<json>(s.web_url);
  out["error"] = util::json_or_null<json>(s.error);
  return out;
}

// Keeps provider and model, trimmed, from the first "agent-default-model" entry; a missing, blank
// or non-string one is left out, so {"provider":" x ","model":""} becomes {"provider":"x"}. When
// nothing is found the result is an empty object, not null, which keeps "describe" in to_json
// distinct from that of a host that did not answer.
json summarize_describe(const json& value) {
  json out = json::object();
  const json* chosen = nullptr;
  if (value.is_object() && value.contains("namespaces") && value["namespaces"].is_array()) {
    for (const auto& entry : value["namespaces"]) {
      if (entry.is_object() && entry.contains("ns") && entry["ns"] == "agent-default-model") {
        if (entry.contains("value")) chosen = &entry["value"];
        break;
      }
    }
  }
  if (!chosen || !chosen->is_object()) return out;
  for (const char* key : {"provider", "model"}) {
    auto it = chosen->find(key);
    if (it == chosen->end() || !it->is_string()) continue;
    auto text = util::trim_unicode_space(it->get_ref<const std::string&>());
    if (!text.empty()) out[key] = text;
  }
  return out;
}

// Blocks its caller until both the version query and the probe are done. A failed probe does not
// fail the call: its reason goes into error and the other fields are filled in as usual.
DshHostStatus host_status(DshHostState& state, const settings::AppSettings& settings) {
  const auto ep = endpoint_from_settings(settings);
  const auto program = dsh_bin(settings);
  // The version query may take up to its own limit; the probe runs meanwhile.
  auto version = std::async(std::launch::async, [program] {
    auto& svc = services();
    return svc.local_version ? svc.local_version(program) : VersionProbe{};
  });
  auto probe = describe_host(ep.origin);

  DshHostStatus s;
  s.host = ep.host;
  s.port = ep.port;
  s.origin = ep.origin;
  s.auto_start = ep.auto_start;
  if (probe) {
    s.running = true;
    // "spawned" means that the origin this process manages is the one just probed. A host that
    // answers here without matching it, such as one started by hand, is "adopted".
    s.ownership = managed_origin(state) == ep.origin ? "spawned" : "adopted";
    s.describe = summarize_describe(*probe);
  } else if (probe.error().kind == DescribeError::Kind::Unauthorized) {
    s.error = "host 已运行但凭据无效（401）。点「立即启动」重新拉起，凭据会随之更新。";
  } else {
    s.error = probe.error().message;
  }
  // Built from the stored credentials whatever the probe said, so a link can be present while
  // error is set.
  if (auto creds = load_credentials(ep.origin)) s.web_url = ep.origin + "/?token=" + creds->launch_token;
  // Waits for the version thread; an exception raised in it would come out here.
  auto local = version.get();
  s.installed = local.installed;
  s.version = local.version;
  return s;
}

}  // namespace dsh_host
