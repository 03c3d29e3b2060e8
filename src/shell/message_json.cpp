/*
 * Turns a message's JSON text into a value and, where the text is refused, can still recover the
 * id of the call it carried. read_message_json drives Reader, a state machine that goes through
 * the text once and keeps open containers on its own stack instead of recursing, and which stops
 * at the first error with a reason and a byte offset. skim_call_id lets Skimmer step over the
 * top-level members by quotes and brackets alone, then gives the small slices it needs back to
 * read_message_json. A fault deep in one member therefore doesn't hide the others.
 */
#include "shell/message_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace shell::detail {

namespace {

using json = nlohmann::json;

// Good for one text: run() moves root_ out at the end. stack_ holds pointers into root_, so
// neither may be moved or copied while a container is open.
class Reader {
 public:
  explicit Reader(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  util::Result<json> run() {
    // begin_ stays where it is, so reported offsets count the three bytes of the mark.
    if (end_ - p_ >= 3 && std::string_view(p_, 3) == "\xEF\xBB\xBF") p_ += 3;
    // The two OrClose states hold only right after an opening bracket, which is how [] and {} pass
    // while a trailing comma does not: in [1,] the comma sets Value, and the ] at byte 3 then
    // fails as "a value expected".
    enum class Want { Value, ValueOrClose, Key, KeyOrClose, After } want = Want::Value;
    for (;;) {
      skip_space();
      switch (want) {
        case Want::ValueOrClose:
          if (at(']')) {
            ++p_;
            stack_.pop_back();
            want = Want::After;
            break;
          }
          [[fallthrough]];
        case Want::Value: {
          if (p_ == end_) return fail("the text ends where a value belongs");
          char c = *p_;
          const char* start = p_;
          if (c == '{' || c == '[') {
            // Checked before the container is placed, so exactly kMaxMessageDepth containers may
            // be open at once and the next one is refused.
            if (stack_.size() >= kMaxMessageDepth)
              return fail(fmt::format("nesting deeper than {} levels", kMaxMessageDepth));
            auto* open = place(c == '{' ? json::object() : json::array());
            // A duplicate is reported where its value starts, not its name: {"a":1,"a":2} fails at
            // byte 11.
            if (!open) return fail(duplicate(), start);
            ++p_;
            stack_.push_back(open);
            want = c == '{' ? Want::KeyOrClose : Want::ValueOrClose;
          } else {
            auto v = scalar();
            if (!v) return fail(why_, start);
            if (!place(std::move(*v))) return fail(duplicate(), start);
            want = Want::After;
          }
          break;
        }
        case Want::KeyOrClose:
          if (at('}')) {
            ++p_;
            stack_.pop_back();
            want = Want::After;
            break;
          }
          [[fallthrough]];
        case Want::Key: {
          if (!at('"')) return fail("a name in quotes expected");
          const char* start = p_;
          auto k = string();
          if (!k) return fail(why_, start);
          key_ = std::move(*k);
          skip_space();
          if (!at(':')) return fail("':' expected after a name");
          ++p_;
          want = Want::Value;
          break;
        }
        case Want::After: {
          // With nothing open the root is complete, and only blanks, already skipped, may follow
          // it.
          if (stack_.empty()) {
            if (p_ != end_) return fail("text after the value");
            return std::move(root_);
          }
          bool object = stack_.back()->is_object();
          if (at(',')) {
            ++p_;
            want = object ? Want::Key : Want::Value;
          } else if (at(object ? '}' : ']')) {
            ++p_;
            // want stays After, so the enclosing container, now on top, looks next for its own
            // comma or bracket.
            stack_.pop_back();
          } else {
            return fail(object ? "',' or '}' expected" : "',' or ']' expected");
          }
          break;
        }
      }
    }
  }

 private:
  bool at(char c) const { return p_ != end_ && *p_ == c; }

  util::Result<json> fail(std::string_view why, const char* at = nullptr) const {
    return util::fail(fmt::format("invalid message: {} at byte {}", why, (at ? at : p_) - begin_));
  }
  // string() doesn't check its bytes as UTF-8, so the name is made valid text before it goes into
  // an error.
  std::string duplicate() const { return fmt::format("duplicate field `{}`", util::lossy_utf8(key_)); }
  // Keeps the reason for run(), which sees only an empty optional from scalar() or string() and
  // reports why_ at the start of that token.
  std::nullopt_t bad(const char* why) {
    why_ = why;
    return std::nullopt;
  }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // Containers on the stack are never moved while they are open: only the
  // innermost one grows. Null when the object has the name already.
  json* place(json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      auto& a = top.get_ref<json::array_t&>();
      // May move the earlier elements, but those are closed by now and nothing on the stack points
      // at them.
      a.push_back(std::move(v));
      return &a.back();
    }
    // When the name exists, the first value stays as it was and the null answer tells run() to
    // refuse the message.
    auto [slot, fresh] = top.get_ref<json::object_t&>().try_emplace(key_, std::move(v));
    return fresh ? &slot->second : nullptr;
  }

  std::optional<json> scalar() {
    char c = *p_;
    if (c == '"') {
      auto s = string();
      if (!s) return std::nullopt;
      return json(std::move(*s));
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    for (auto [word, value] : {std::pair<std::string_view, json>{"true", true}, {"false", false}, {"null", nullptr}}) {
      // Matches a prefix only: "truex" gives true here, and the x left over is refused in the
      // After state.
      if (std::string_view(p_, std::size_t(end_ - p_)).starts_with(word)) {
        p_ += word.size();
        return value;
      }
    }
    return bad("a value expected");
  }

  std::optional<json> number() {
    const char* b = p_;
    auto digits = [&] {
      const char* s = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ - s;
    };
    bool negative = at('-');
    if (negative) ++p_;
    // A leading zero stands alone: 01 is read as 0, and the 1 left behind is refused in the After
    // state.
    if (at('0')) ++p_;
    else if (digits() == 0) return bad("a digit expected");
    bool integer = true;
    if (at('.')) {
      ++p_;
      integer = false;
      if (digits() == 0) return bad("a digit expected");
    }
    if (at('e') || at('E')) {
      ++p_;
      integer = false;
      if (at('+') || at('-')) ++p_;
      if (digits() == 0) return bad("a digit expected");
    }
    // Integers keep their kind while they fit, as json::parse keeps them.
    if (integer && negative) {
      std::int64_t v = 0;
      if (auto r = std::from_chars(b, p_, v); r.ec == std::errc() && r.ptr == p_) return json(v);
    } else if (integer) {
      std::uint64_t v = 0;
      if (auto r = std::from_chars(b, p_, v); r.ec == std::errc() && r.ptr == p_) return json(v);
    }
    // Reached by fractions, exponents and integers too large for 64 bits, so 18446744073709551616
    // becomes a double, as does 1e5 although it is whole.
    double d = 0;
    auto r = std::from_chars(b, p_, d);
    if (r.ptr != p_) return bad("a number expected");
    // from_chars gives the same error for both directions and leaves d unset, so strtod decides:
    // 1e-400 comes back as zero and passes, 1e400 as infinity and is refused.
    if (r.ec == std::errc::result_out_of_range) {
      // Too small rounds to zero or a subnormal; too large is an error (as json::parse has it).
      d = std::strtod(std::string(b, p_).c_str(), nullptr);
      if (!std::isfinite(d)) return bad("a number out of range");
    } else if (r.ec != std::errc()) {
      return bad("a number expected");
    }
    return json(d);
  }

  // Moves p_ only when all four digits are good. The bound is the end of the text, not of the
  // string, but a closing quote is no hex digit and stops it.
  std::optional<char32_t> hex4() {
    if (end_ - p_ < 4) return std::nullopt;
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int d = util::hex_digit_value(p_[i]);
      if (d < 0) return std::nullopt;
      v = v * 16 + char32_t(d);
    }
    p_ += 4;
    return v;
  }

  // Works in two passes: the first finds the closing quote and whether any escape occurs, the
  // second decodes. Text without escapes is copied whole after the first.
  std::optional<std::string> string() {
    if (!at('"')) return bad("a string expected");
    ++p_;
    // Where it ends, so that the text is allocated once at its size.
    const char* s = p_;
    bool plain = true;
    const char* q = s;
    for (; q != end_ && *q != '"'; ++q) {
      if (static_cast<unsigned char>(*q) < 0x20) return bad("a control character in a string");
      if (*q == '\\') {
        plain = false;
        // Steps over the escaped byte so that \" doesn't end the string. The second pass then
        // relies on a byte following every backslash before q.
        if (++q == end_) return bad("the text ends inside a string");
      }
    }
    if (q == end_) return bad("the text ends inside a string");
    if (plain) {
      p_ = q + 1;
      return std::string(s, q);
    }
    std::string out;
    out.reserve(std::size_t(q - s));
    while (p_ != q) {
      char c = *p_++;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      char e = *p_++;
      static constexpr std::string_view kEscaped = "\"\\/bfnrt", kMeant = "\"\\/\b\f\n\r\t";
      if (e != 'u') {
        // The two tables run in parallel: n is at index 5 of kEscaped, and kMeant[5] is the line
        // feed.
        auto k = kEscaped.find(e);
        if (k == std::string_view::npos) return bad("an unknown escape in a string");
        out.push_back(kMeant[k]);
        continue;
      }
      auto cp = hex4();
      if (!cp) return bad("four hex digits expected after \\u");
      if (*cp >= 0xDC00 && *cp <= 0xDFFF) return bad("a lone surrogate in a string");
      if (*cp >= 0xD800 && *cp <= 0xDBFF) {
        if (q - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return bad("a lone surrogate in a string");
        p_ += 2;
        auto low = hex4();
        if (!low || *low < 0xDC00 || *low > 0xDFFF) return bad("a lone surrogate in a string");
        *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
      }
      util::append_utf8(out, *cp);
    }
    p_ = q + 1;
    return out;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  const char* why_ = "a value expected";
  json root_;
  std::vector<json*> stack_;
  // One field serves all depths because a container is placed as soon as it opens: in
  // {"a":{"b":1}} the inner object is stored under a before b overwrites the name.
  std::string key_;
};

}  // namespace

util::Result<nlohmann::json> read_message_json(std::string_view text) { return Reader(text).run(); }

namespace {

// Walks the members of a top-level object without reading their values, for
// a message the reader refused: each value is passed over by its brackets and
// quotes alone, however deep or broken inside.
class Skimmer {
 public:
  explicit Skimmer(std::string_view text) : t_(text) {
    if (t_.starts_with("\xEF\xBB\xBF")) i_ = 3;
  }

  // Calls `member(name, value_text)` for each member up to the first that
  // cannot be passed over.
  template <class F>
  void members(F&& member) {
    space();
    if (!take('{')) return;
    for (;;) {
      space();
      std::size_t key_begin = i_;
      if (!string()) return;
      auto name = read_message_json(t_.substr(key_begin, i_ - key_begin));
      space();
      if (!name || !name->is_string() || !take(':')) return;
      space();
      std::size_t value_begin = i_;
      if (!value()) return;
      member(name->get_ref<const std::string&>(), t_.substr(value_begin, i_ - value_begin));
      space();
      // A closing brace and a broken separator both end the walk; members already handed over stay
      // reported.
      if (!take(',')) return;
    }
  }

 private:
  void space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  bool take(char c) {
    if (i_ >= t_.size() || t_[i_] != c) return false;
    ++i_;
    return true;
  }
  // An escape at the very end can carry i_ one past the text; take() compares with >= and so
  // answers false.
  bool string() {
    if (!take('"')) return false;
    while (i_ < t_.size() && t_[i_] != '"') i_ += t_[i_] == '\\' ? 2 : 1;
    return take('"');
  }
  bool value() {
    if (i_ >= t_.size()) return false;
    if (t_[i_] == '"') return string();
    if (t_[i_] != '{' && t_[i_] != '[') {
      std::size_t start = i_;
      while (i_ < t_.size() && t_[i_] != ',' && t_[i_] != '}' && t_[i_] != ']' && t_[i_] != ' ' &&
             t_[i_] != '\t' && t_[i_] != '\n' && t_[i_] != '\r')
        ++i_;
      return i_ > start;
    }
    // Both kinds of bracket share one count and need not match. The first byte is an opening one,
    // so depth is at least 1 before anything is subtracted. In {"a":["]"]} it goes 1, 2, 1, 0, the
    // quoted bracket being passed over by string().
    std::size_t depth = 0;
    while (i_ < t_.size()) {
      char c = t_[i_];
      if (c == '"') {
        if (!string()) return false;
        continue;
      }
      ++i_;
      if (c == '{' || c == '[') ++depth;
      else if ((c == '}' || c == ']') && --depth == 0) return true;
    }
    return false;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

}  // namespace

// For {"type":"invoke","id":7,"args":{"x":1,"x":2}} the reader refuses the duplicate x, yet this
// answers 7. Empty when no readable id was reached or the type isn't invoke; an id of null comes
// back as a JSON null, not as empty.
std::optional<nlohmann::json> skim_call_id(std::string_view text) {
  std::optional<nlohmann::json> id;
  bool invoke = false;
  Skimmer(text).members([&](const std::string& name, std::string_view value) {
    if (name != "id" && name != "type") return;
    auto v = read_message_json(value);
    // The last id counts, and one that cannot be read clears an earlier one.
    if (name == "id") id = v ? std::optional(std::move(*v)) : std::nullopt;
    else invoke = v && *v == "invoke";
  });
  if (!invoke) return std::nullopt;
  return id;
}

}  // namespace shell::detail
