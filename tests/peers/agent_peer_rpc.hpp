// JSON-RPC steps of the scripted agent (agent_peer.cpp), for agents that speak
// JSON-RPC 2.0 one object per line on standard input and output. Included by
// agent_peer.cpp after its I/O helpers (write_all, record, read_line).
//
// Any step may carry a condition on the peer's arguments:
//   "if_arg": "word"      played only when some argument equals word
//   "unless_arg": "word"  played only when no argument equals it
// Steps:
//   {"rpc_expect": "method", "params": {...}}
//       reads standard input lines (each recorded as {"stdin_line": text}) until a
//       request or notification of that method; with "params", they must be equal
//       to the given ones, key order included, else {"rpc_mismatch": {...}} is
//       recorded. Its id becomes the id of the next reply.
//   {"rpc_result": {...}} / {"rpc_error": {...}}
//       answers the last expected request: {"jsonrpc": "2.0", "id": id, "result"
//       or "error": ...}; "id_text": true sends the id as a string.
//   {"rpc_reply": {...}}  the same with every given member after "id".
//   {"rpc_notify": "method", "params": {...}}
//   {"rpc_request": "method", "id": id, "params": {...}}   a server request
//   {"rpc_await_reply": id}
//       reads lines (recorded) until a response (no "method") whose id equals id.
// Every rpc step takes "delay": ms, a pause before it is played.
#pragma once
#include <nlohmann/json.hpp>

namespace peer_rpc {

using ojson = nlohmann::ordered_json;

inline ojson last_id = nullptr;

inline bool step_applies(const nlohmann::json& step, int argc, char** argv) {
  auto has = [&](const std::string& word) {
    for (int i = 1; i < argc; ++i)
      if (word == argv[i]) return true;
    return false;
  };
  if (step.contains("if_arg") && !has(step["if_arg"].get<std::string>())) return false;
  if (step.contains("unless_arg") && has(step["unless_arg"].get<std::string>())) return false;
  return true;
}

inline void send(const ojson& message) { write_all(1, message.dump() + "\n"); }

inline ojson reply_head(const ojson& step) {
  ojson out = ojson::object();
  out["jsonrpc"] = "2.0";
  out["id"] = step.value("id_text", false) && !last_id.is_string() ? ojson(last_id.dump()) : last_id;
  return out;
}

// Plays the step when it is one of the JSON-RPC steps; false otherwise.
inline bool play(const std::string& text) {
  ojson step = ojson::parse(text);
  bool known = step.contains("rpc_expect") || step.contains("rpc_result") || step.contains("rpc_error") ||
               step.contains("rpc_reply") || step.contains("rpc_notify") || step.contains("rpc_request") ||
               step.contains("rpc_await_reply");
  if (!known) return false;
  if (step.contains("delay")) std::this_thread::sleep_for(std::chrono::milliseconds(step["delay"].get<long>()));

  if (step.contains("rpc_expect")) {
    std::string method = step["rpc_expect"].get<std::string>();
    std::string line;
    while (read_line(line)) {
      record({{"stdin_line", line}});
      auto value = ojson::parse(line, nullptr, false);
      if (value.is_discarded() || !value.is_object() || value.value("method", ojson()) != method) continue;
      last_id = value.contains("id") ? value["id"] : ojson();
      if (step.contains("params")) {
        ojson got = value.contains("params") ? value["params"] : ojson();
        if (got.dump() != step["params"].dump())
          record({{"rpc_mismatch", {{"method", method}, {"expected", step["params"].dump()}, {"got", got.dump()}}}});
      }
      break;
    }
  } else if (step.contains("rpc_result") || step.contains("rpc_error")) {
    ojson out = reply_head(step);
    if (step.contains("rpc_result"))
      out["result"] = step["rpc_result"];
    else
      out["error"] = step["rpc_error"];
    send(out);
  } else if (step.contains("rpc_reply")) {
    ojson out = reply_head(step);
    for (auto& [k, v] : step["rpc_reply"].items()) out[k] = v;
    send(out);
  } else if (step.contains("rpc_notify")) {
    ojson out = ojson::object();
    out["jsonrpc"] = "2.0";
    out["method"] = step["rpc_notify"];
    if (step.contains("params")) out["params"] = step["params"];
    send(out);
  } else if (step.contains("rpc_request")) {
    ojson out = ojson::object();
    out["jsonrpc"] = "2.0";
    if (step.contains("id")) out["id"] = step["id"];
    out["method"] = step["rpc_request"];
    if (step.contains("params")) out["params"] = step["params"];
    send(out);
  } else if (step.contains("rpc_await_reply")) {
    std::string line;
    while (read_line(line)) {
      record({{"stdin_line", line}});
      auto value = ojson::parse(line, nullptr, false);
      if (value.is_discarded() || !value.is_object() || value.contains("method")) continue;
      if (value.value("id", ojson()) == step["rpc_await_reply"]) break;
    }
  }
  return true;
}

}  // namespace peer_rpc
