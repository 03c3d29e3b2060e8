/*
 * Writes diagnostic lines to standard error, each led by its component's name in brackets. line()
 * looks the name up through name(), builds the complete text in memory and hands it over in a
 * single write.
 */
#include "util/diag.hpp"

#include <cstdio>
#include <string>

namespace diag {

// The texts are spelled out rather than derived from the enumerators: most turn underscores into
// hyphens, but provider_files keeps its own. A new component needs a case here, otherwise its
// lines are headed "[?]".
std::string_view name(Component component) {
  switch (component) {
    case Component::agent_catalog: return "agent-catalog";
    case Component::analytics: return "analytics";
    case Component::app: return "app";
    case Component::bots: return "bots";
    case Component::config: return "config";
    case Component::context: return "context";
    case Component::computer_use: return "computer-use";
    case Component::cu_overlay: return "cu-overlay";
    case Component::db: return "db";
    case Component::db_image: return "db-image";
    case Component::discovery: return "discovery";
    case Component::dispatch: return "dispatch";
    case Component::dsh: return "dsh";
    case Component::engine: return "engine";
    case Component::git: return "git";
    case Component::history: return "history";
    case Component::images: return "images";
    case Component::kimi: return "kimi";
    case Component::market: return "market";
    case Component::memory: return "memory";
    case Component::metrics: return "metrics";
    case Component::minimax: return "minimax";
    case Component::orvane: return "orvane";
    case Component::pet_overlay: return "pet-overlay";
    case Component::plugins: return "plugins";
    case Component::preview: return "preview";
    case Component::prompts: return "prompts";
    case Component::provider_files: return "provider_files";
    case Component::proxy: return "proxy";
    case Component::relay: return "relay";
    case Component::runtime: return "runtime";
    case Component::scanner: return "scanner";
    case Component::search: return "search";
    case Component::settings: return "settings";
    case Component::setup: return "setup";
    case Component::shell: return "shell";
    case Component::tls: return "tls";
    case Component::web: return "web";
  }
  return "?";
}

// The level is accepted but has no effect on the output.
void line(Level, Component component, std::string_view text) {
  std::string out;
  auto who = name(component);
  // The extra 4 covers "[", "] " and the newline: "engine" and "ready" need 6 + 5 + 4 = 15 bytes.
  out.reserve(who.size() + text.size() + 4);
  out.append("[").append(who).append("] ").append(text);
  // The prefix means `out` is not empty even for empty text, so back() is valid. Text that already
  // ends in a newline gets no second one.
  if (out.back() != '\n') out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace diag
