// The usage ledger's commands: one reader and one body for each, on both channels.
#include <nlohmann/json.hpp>

#include "core/bind_command.hpp"
#include "core/event_sink.hpp"
#include "core/state.hpp"
#include "usage/usage.hpp"
#include "util/arg_record.hpp"

namespace usage {

namespace {

struct UsageRecordArgs {
  UsageEntry entry;
};

struct UsageSummaryArgs {
  std::uint32_t days = 0;
  // Added to UTC to get local time, so it is positive east of Greenwich: 120 for UTC+2, -300 for
  // UTC-5.
  std::int32_t tz_offset_minutes = 0;  // "tzOffsetMinutes"
};

namespace ar = util::arg_record;
namespace sj = util::strict_json;

// The entry's own reader names its fields; the record adds only where it sits.
sj::Read<UsageRecordArgs> read_usage_record_args(const sj::Value& v) {
  UsageRecordArgs a;
  // read_usage_entry takes ordered JSON and fails with plain text, so the value is converted on
  // the way in and the text is wrapped in the reader's error type on the way out.
  auto entry = [](const sj::Value& value) -> sj::Read<UsageEntry> {
    auto read = read_usage_entry(sj::to_ordered_json(value));
    if (!read) return std::unexpected(sj::Error{std::move(read).error(), {}, {}});
    return std::move(*read);
  };
  // std::move(a) is only a cast here. finished moves the record out after read_record has filled
  // it through the fields' references, so the evaluation order of the two arguments does not
  // matter.
  return ar::finished(ar::read_record(v, "UsageRecordArgs", {ar::required("entry", a.entry, entry)}), std::move(a));
}

sj::Read<UsageSummaryArgs> read_usage_summary_args(const sj::Value& v) {
  UsageSummaryArgs a;
  auto i32 = [](const sj::Value& value) -> sj::Read<std::int32_t> {
    // The limits go to the reader so that the cast below gets nothing it would have to narrow.
    auto read = sj::read_int(value, INT32_MIN, INT32_MAX, "i32");
    if (!read) return std::unexpected(std::move(read).error());
    return std::int32_t(*read);
  };
  return ar::finished(ar::read_record(v, "UsageSummaryArgs",
                                      {ar::u32("days", a.days), ar::required("tzOffsetMinutes", a.tz_offset_minutes, i32)}),
                      std::move(a));
}

dispatch::Reply no_db() { return dispatch::error(app::kDatabaseNotOpen); }

// The initializer runs for its side effect, binding the commands during static initialization; the
// constant itself is not read.
[[maybe_unused]] const bool usage_commands_bound = [] {
  dispatch::bind_command("usage_record", read_usage_record_args,
                         [](const dispatch::Scope& s, const UsageRecordArgs& a) -> dispatch::Reply {
                           // Both pointers are dereferenced below, so recording needs the emitter
                           // as well as the database.
                           if (!s.state.db || !s.state.emitter) return no_db();
                           return dispatch::reply_of(record_usage(*s.state.db, *s.state.emitter, a.entry));
                         });
  dispatch::bind_command("usage_summary", read_usage_summary_args,
                         [](const dispatch::Scope& s, const UsageSummaryArgs& a) -> dispatch::Reply {
                           if (!s.state.db) return no_db();
                           auto rows = summarize_usage(*s.state.db, a.days, a.tz_offset_minutes);
                           if (!rows) return dispatch::error(rows.error());
                           // Starts as an array so that a summary without rows answers [] rather
                           // than null.
                           dispatch::json out = dispatch::json::array();
                           for (auto& r : *rows) out.push_back(to_json(r));
                           return out;
                         });
  dispatch::bind_command("usage_clear", dispatch::read_no_args,
                         [](const dispatch::Scope& s, const dispatch::NoArgs&) -> dispatch::Reply {
                           if (!s.state.db) return no_db();
                           return dispatch::reply_of(clear_usage(*s.state.db));
                         });
  return true;
}();

}  // namespace
}  // namespace usage
