// The frames of the agent socket: what the relay Worker sends (AgentFrame)
// and what the desktop answers (ClientFrame).
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace relay {

using HeaderMap = std::map<std::string, std::string>;

namespace agent {
struct Open {
  std::uint64_t id = 0;
  bool ws = false;
  std::string method;
  std::string path;
  HeaderMap headers;
};
struct Body {
  std::uint64_t id = 0;
  std::string bytes;  // decoded; text that does not decode is no bytes
};
struct End {
  std::uint64_t id = 0;
};
struct Data {
  std::uint64_t id = 0;
  std::string bytes;
  bool text = true;  // only `text: false` is binary
};
struct Close {
  std::uint64_t id = 0;
};
}  // namespace agent
using AgentFrame = std::variant<agent::Open, agent::Body, agent::End, agent::Data, agent::Close>;

// None for a message that is not a valid frame.
std::optional<AgentFrame> read_agent_frame(std::string_view text);

namespace client {
struct Head {
  std::uint64_t id = 0;
  std::uint16_t status = 0;
  HeaderMap headers;
};
struct Data {
  std::uint64_t id = 0;
  std::string bytes;        // written as base64
  std::optional<bool> text;  // none for an HTTP body piece
  // A piece of a local WebSocket message too large for one agent-socket
  // message; the Worker joins the pieces up to the one without it. Written
  // only when set, so every whole message keeps its frame as it was.
  bool more = false;
};
struct Close {
  std::uint64_t id = 0;
};
struct Error {
  std::uint64_t id = 0;
  std::string message;
};
}  // namespace client
using ClientFrame = std::variant<client::Head, client::Data, client::Close, client::Error>;

// Compact JSON, `t` then `id` then the kind's members; none when it cannot be
// written (text that is not UTF-8).
std::optional<std::string> write_client_frame(const ClientFrame& frame);

}  // namespace relay
