// One path to standard error: every line says who wrote it, "[engine] ...",
// with the component's name from the one list below, and the call says how
// much it matters. The level stays out of the line's text: the lines read as
// they always have, and tests and users look for them as they are.
#pragma once
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace diag {

enum class Component {
  agent_catalog,
  analytics,
  app,
  bots,
  config,
  context,
  computer_use,
  cu_overlay,
  db,
  db_image,
  discovery,
  dispatch,
  dsh,
  engine,
  git,
  history,
  images,
  kimi,
  market,
  memory,
  metrics,
  minimax,
  orvane,
  pet_overlay,
  plugins,
  preview,
  prompts,
  provider_files,
  proxy,
  relay,
  runtime,
  scanner,
  search,
  settings,
  setup,
  shell,
  tls,
  web,
};

// The name in the brackets.
std::string_view name(Component component);

enum class Level { info, warn, error };

// "[<name>] <text>\n" in one write, so lines of several threads never mix.
void line(Level level, Component component, std::string_view text);

// What a helper writes on its caller's behalf: the caller's component and the
// words before the helper's detail, "[history] skipping undecodable row: <why>".
struct Lead {
  Component component;
  std::string_view text;
};

template <class... Args>
void info(Component component, fmt::format_string<Args...> format, Args&&... args) {
  line(Level::info, component, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void warn(Component component, fmt::format_string<Args...> format, Args&&... args) {
  line(Level::warn, component, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void error(Component component, fmt::format_string<Args...> format, Args&&... args) {
  line(Level::error, component, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace diag
