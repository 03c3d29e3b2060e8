// Command bindings of the external applications and program icons. Each may
// block (a program to start, the file manager asked over D-Bus, an icon read),
// so each answers from the blocking pool.
#include "core/dispatch.hpp"
#include "files/args.hpp"
#include "open_app/open_app.hpp"
#include "util/json_member.hpp"

namespace open_app {
namespace {

using dispatch::Args;
using dispatch::json;
using dispatch::Reply;

Reply answer(const util::Status& status) {
  if (!status) return dispatch::error(status.error());
  return json(nullptr);
}

template <class ReadFn, class Work>
void deferred(const Args& a, dispatch::Deferred d, ReadFn read, Work work) {
  auto record = read(util::strict_json::from_json(a.raw()));
  if (!record) return d.answer(dispatch::error(util::arg_record::message(record.error())));
  dispatch::answer_blocking(std::move(d), [r = std::move(*record), work]() -> Reply { return work(r); });
}

// Each command binds twice with the same reader and body: on the desktop (its
// work handed to the blocking pool) and as a remote row (already there).
template <class ReadFn, class Work>
void bind_both(std::string_view name, ReadFn read, Work work) {
  dispatch::bind_deferred(name, [read, work](dispatch::Context&, const Args& a, dispatch::Deferred d) {
    deferred(a, std::move(d), read, work);
  });
  dispatch::bind_remote(name, [read, work](app::AppState&, const dispatch::Caller&,
                                           const util::strict_json::Value& v) -> Reply {
    return dispatch::with_args(read(v), work);
  });
}

[[maybe_unused]] const bool open_app_rows_bound = [] {
  bind_both("open_workspace_in", read_open_workspace_args,
            [](const OpenWorkspaceArgs& r) { return answer(open_workspace_in(r)); });
  bind_both("open_custom_program", read_open_custom_program_args,
            [](const OpenCustomProgramArgs& r) { return answer(open_custom_program(r)); });
  bind_both("reveal_in_file_manager", files::read_path_args,
            [](const files::PathArgs& r) { return answer(reveal_in_file_manager(r.path)); });
  bind_both("get_program_icon", read_get_program_icon_args, [](const GetProgramIconArgs& r) -> Reply {
    auto icon = get_program_icon(r.executable_path);
    return util::json_or_null<json>(icon);
  });
  return true;
}();

}  // namespace
}  // namespace open_app
