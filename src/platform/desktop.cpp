#include "platform/desktop.hpp"

#include <gio/gio.h>

namespace platform::desktop {

util::Status trash(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  gboolean ok = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (ok) return {};
  std::string message = error && error->message ? error->message : "trash failed";
  if (error) g_error_free(error);
  return util::fail(std::move(message));
}

}  // namespace platform::desktop
