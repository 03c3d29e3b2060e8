// Internal to the shell: the platform commands (`plugin:<plugin>|<command>`)
// that mean something on this bridge. No networking here.
#pragma once
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/context/config.hpp"
#include "core/dispatch.hpp"
#include "platform/windows.hpp"

namespace shell::detail {

class PlatformHost {
 public:
  virtual ~PlatformHost() = default;
  virtual platform::Windows& windows() = 0;
  virtual const context::AppContext& app_context() const = 0;
  virtual const std::filesystem::path& home() const = 0;
  virtual const std::filesystem::path& app_home() const = 0;
  virtual void emit(std::string_view name, std::string_view payload) = 0;
  virtual void emit_to(std::string_view label, std::string_view name, std::string_view payload) = 0;
  virtual void exit(int status) = 0;
  virtual void restart() = 0;
  virtual dispatch::Reply update_check() = 0;
};

// Runs one admitted platform command for a page of window `window_label`.
dispatch::Reply run_platform_command(PlatformHost& host, const context::Admission& admission,
                                     const dispatch::json& args, std::string_view window_label);

// Event names the shell delivers: letters, digits, '-', '/', ':' and '_'.
bool valid_event_name(std::string_view name);

// Opens a URL with the desktop's default handler when a graphical session exists.
void open_with_default_handler(const std::string& url);

}  // namespace shell::detail
