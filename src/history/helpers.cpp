#include "history/helpers.hpp"

#include "core/runtime.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "engine/adapters.hpp"
#include "util/utf8.hpp"

namespace history {

void run_coalesced(std::atomic<bool>& running, std::atomic<bool>& rerun, const std::function<void()>& pass) {
  struct Clear {
    std::atomic<bool>& running;
    bool armed = true;
    ~Clear() {
      if (armed) running.store(false);
    }
  } clear{running};
  for (;;) {
    rerun.store(false);
    pass();
    if (runtime::stopping()) break;
    if (rerun.exchange(false)) continue;
    running.store(false);
    bool idle = false;
    if (rerun.exchange(false) && running.compare_exchange_strong(idle, true)) continue;
    clear.armed = false;
    return;
  }
}

bool is_engine_id(std::string_view engine) {
  const auto ids = engine::detection_order();
  return std::find(ids.begin(), ids.end(), engine) != ids.end();
}

std::mutex& write_lock() {
  static std::mutex lock;
  return lock;
}

namespace {

// Every step checks for overflow: the fields are not range-checked, so a text
// such as a year of fourteen digits must answer nothing, not wrap around.
bool mul(std::int64_t a, std::int64_t b, std::int64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool add(std::int64_t a, std::int64_t b, std::int64_t& out) { return !__builtin_add_overflow(a, b, &out); }
bool sub(std::int64_t a, std::int64_t b, std::int64_t& out) { return !__builtin_sub_overflow(a, b, &out); }

// An optional "+" or "-", then one or more ASCII digits, within 64 bits.
// Accumulated on the negative side so the lowest value parses without negating.
std::optional<std::int64_t> parse_int(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  std::int64_t value = 0;  // minus the magnitude read so far
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    if (!mul(value, 10, value) || !sub(value, c - '0', value)) return std::nullopt;
  }
  if (negative) return value;
  if (value == INT64_MIN) return std::nullopt;
  return -value;
}

// The first N pieces of the text split at `sep` (later pieces are never used);
// answers how many of them there are.
template <std::size_t N>
std::size_t split(std::string_view s, char sep, std::array<std::string_view, N>& out) {
  std::size_t count = 0, start = 0;
  while (count < N) {
    auto at = s.find(sep, start);
    out[count++] = s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return count;
}

// Days from 1970-01-01 to the date, proleptic Gregorian (days-from-civil).
std::optional<std::int64_t> days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  std::int64_t y = year;
  if (month < 3 && !sub(year, 1, y)) return std::nullopt;
  std::int64_t era = y / 400;
  if (y % 400 < 0) era -= 1;  // floor, without forming y - 399
  std::int64_t yoe = y % 400;
  if (yoe < 0) yoe += 400;
  std::int64_t mp = 0, doy = 0, t = 0;
  if (!add(month, 9, mp)) return std::nullopt;
  mp %= 12;
  if (!mul(153, mp, t) || !add(t, 2, t)) return std::nullopt;
  doy = t / 5;
  if (!add(doy, day, doy) || !sub(doy, 1, doy)) return std::nullopt;
  std::int64_t days = 0;
  if (!mul(146097, era, days)) return std::nullopt;
  // yoe lies in 0..399: these terms cannot overflow on their own.
  std::int64_t in_era = 365 * yoe + yoe / 4 - yoe / 100;
  if (!add(days, in_era, days) || !add(days, doy, days) || !sub(days, 719468, days)) return std::nullopt;
  return days;
}

// Minutes east of UTC of a zone text beginning with "+" or "-".
std::optional<std::int64_t> offset_minutes(std::string_view zone) {
  bool negative = zone[0] == '-';
  std::string_view rest = zone.substr(1);
  std::int64_t hours = 0, minutes = 0;
  bool basic = rest.size() == 4 && rest.find(':') == std::string_view::npos &&
               std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (basic) {
    // The basic form "+0530": two digits of hours, two of minutes.
    hours = (rest[0] - '0') * 10 + (rest[1] - '0');
    minutes = (rest[2] - '0') * 10 + (rest[3] - '0');
  } else {
    std::array<std::string_view, 2> pieces;
    std::size_t count = split(rest, ':', pieces);
    auto h = parse_int(pieces[0]);
    if (!h) return std::nullopt;
    hours = *h;
    if (count > 1) {
      auto m = parse_int(pieces[1]);
      if (!m) return std::nullopt;
      minutes = *m;
    }
  }
  std::int64_t offset = 0;
  if (!mul(hours, 60, offset) || !add(offset, minutes, offset)) return std::nullopt;
  if (negative && !sub(0, offset, offset)) return std::nullopt;
  return offset;
}

// The form the agents write on nearly every record, "2024-03-05T10:20:30Z"
// with or without a fraction of digits before the "Z", read by place: a
// transcript's read parses one for each of its tens of thousands of messages.
// Nothing for any other text, which the general reading below takes; where
// both read a text they agree, as the fields and the sums are the same.
std::optional<std::int64_t> fixed_form_ts_ms(std::string_view t) {
  static constexpr std::string_view shape = "0000-00-00T00:00:00";
  if (t.size() < shape.size()) return std::nullopt;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = t[i] >= '0' && t[i] <= '9';
    if (shape[i] == '0' ? !digit : t[i] != shape[i]) return std::nullopt;
  }
  std::string_view rest = t.substr(shape.size());
  if (!rest.empty() && rest.back() == 'Z') rest.remove_suffix(1);
  if (!rest.empty()) {
    if (rest[0] != '.' || rest.size() == 1) return std::nullopt;
    for (char c : rest.substr(1))
      if (c < '0' || c > '9') return std::nullopt;
  }
  auto two = [&](std::size_t at) { return std::int64_t(t[at] - '0') * 10 + (t[at + 1] - '0'); };
  const std::int64_t year = two(0) * 100 + two(2);
  auto days = days_from_civil(year, two(5), two(8));
  if (!days) return std::nullopt;
  return *days * 86'400'000 + two(11) * 3'600'000 + two(14) * 60'000 + two(17) * 1000;
}

}  // namespace

std::optional<std::int64_t> parse_ts_ms(std::string_view raw) {
  if (auto fixed = fixed_form_ts_ms(raw)) return fixed;
  std::string_view text = util::trim_unicode_space_view(raw);
  if (text.empty()) return std::nullopt;

  if (auto whole = parse_int(text)) {
    std::int64_t v = *whole;
    if (v > -10'000'000'000 && v < 10'000'000'000) return v * 1000;
    return v;
  }

  auto t_at = text.find('T');
  if (t_at == std::string_view::npos) return std::nullopt;
  std::string_view date = text.substr(0, t_at);
  std::string_view time = text.substr(t_at + 1);

  std::array<std::string_view, 3> date_pieces;
  if (split(date, '-', date_pieces) < 3) return std::nullopt;
  auto year = parse_int(date_pieces[0]);
  auto month = parse_int(date_pieces[1]);
  auto day = parse_int(date_pieces[2]);
  if (!year || !month || !day) return std::nullopt;

  std::size_t zone_at = time.find_first_of("Z+");
  if (zone_at == std::string_view::npos) {
    auto minus = time.rfind('-');
    if (minus != std::string_view::npos && minus != 0) zone_at = minus;
  }
  std::string_view clock = zone_at == std::string_view::npos ? time : time.substr(0, zone_at);
  std::string_view zone = zone_at == std::string_view::npos ? std::string_view("Z") : time.substr(zone_at);
  if (auto dot = clock.find('.'); dot != std::string_view::npos) clock = clock.substr(0, dot);

  std::array<std::string_view, 3> clock_pieces;
  std::size_t clock_count = split(clock, ':', clock_pieces);
  if (clock_count < 2) return std::nullopt;
  auto hour = parse_int(clock_pieces[0]);
  auto minute = parse_int(clock_pieces[1]);
  if (!hour || !minute) return std::nullopt;
  std::int64_t second = 0;
  if (clock_count > 2) {
    auto s = parse_int(clock_pieces[2]);
    if (!s) return std::nullopt;
    second = *s;
  }

  std::int64_t offset = 0;
  if (zone[0] != 'Z') {
    auto o = offset_minutes(zone);
    if (!o) return std::nullopt;
    offset = *o;
  }

  auto days = days_from_civil(*year, *month, *day);
  if (!days) return std::nullopt;
  std::int64_t total = 0, term = 0;
  if (!mul(*days, 86'400'000, total)) return std::nullopt;
  if (!mul(*hour, 3'600'000, term) || !add(total, term, total)) return std::nullopt;
  if (!mul(*minute, 60'000, term) || !add(total, term, total)) return std::nullopt;
  if (!mul(second, 1000, term) || !add(total, term, total)) return std::nullopt;
  if (!mul(offset, 60'000, term) || !sub(total, term, total)) return std::nullopt;
  return total;
}

std::optional<std::int64_t> parse_ts_ms(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parse_ts_ms(std::string_view(*text));
}

std::optional<std::pair<std::filesystem::path, std::string>> split_db_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!util::valid_utf8(text)) return std::nullopt;
  auto at = text.find(db_locator_separator);
  if (at == std::string::npos || at == 0 || at + 1 == text.size()) return std::nullopt;
  return std::pair{std::filesystem::path(text.substr(0, at)), text.substr(at + 1)};
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  auto locator = split_db_path(path);
  const std::filesystem::path& target = locator ? locator->first : path;
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  std::int64_t ms = 0;
  if (!mul(st.st_mtim.tv_sec, 1000, ms) || !add(ms, st.st_mtim.tv_nsec / 1'000'000, ms)) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_size), ms};
}

}  // namespace history
