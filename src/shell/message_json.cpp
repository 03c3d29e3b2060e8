#include "shell/message_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace shell::detail {

namespace {

using json = nlohmann::json;

class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<json> run() {
    if (end_ - p_ >= 3 && std::string_view(p_, 3) == "\xEF\xBB\xBF") p_ += 3;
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
          if (p_ == end_) return std::nullopt;
          char c = *p_;
          if (c == '{') {
            ++p_;
            stack_.push_back(place(json::object()));
            want = Want::KeyOrClose;
          } else if (c == '[') {
            ++p_;
            stack_.push_back(place(json::array()));
            want = Want::ValueOrClose;
          } else {
            auto v = scalar();
            if (!v) return std::nullopt;
            place(std::move(*v));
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
          auto k = string();
          if (!k) return std::nullopt;
          key_ = std::move(*k);
          skip_space();
          if (!at(':')) return std::nullopt;
          ++p_;
          want = Want::Value;
          break;
        }
        case Want::After: {
          if (stack_.empty()) return p_ == end_ ? std::optional<json>(std::move(root_)) : std::nullopt;
          bool object = stack_.back()->is_object();
          if (at(',')) {
            ++p_;
            want = object ? Want::Key : Want::Value;
          } else if (at(object ? '}' : ']')) {
            ++p_;
            stack_.pop_back();
          } else {
            return std::nullopt;
          }
          break;
        }
      }
    }
  }

 private:
  bool at(char c) const { return p_ != end_ && *p_ == c; }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // Containers on the stack are never moved while they are open: only the
  // innermost one grows.
  json* place(json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      auto& a = top.get_ref<json::array_t&>();
      a.push_back(std::move(v));
      return &a.back();
    }
    auto& slot = top.get_ref<json::object_t&>()[std::move(key_)];
    slot = std::move(v);
    return &slot;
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
      if (std::string_view(p_, std::size_t(end_ - p_)).starts_with(word)) {
        p_ += word.size();
        return value;
      }
    }
    return std::nullopt;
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
    if (at('0')) ++p_;
    else if (digits() == 0) return std::nullopt;
    bool integer = true;
    if (at('.')) {
      ++p_;
      integer = false;
      if (digits() == 0) return std::nullopt;
    }
    if (at('e') || at('E')) {
      ++p_;
      integer = false;
      if (at('+') || at('-')) ++p_;
      if (digits() == 0) return std::nullopt;
    }
    // Integers keep their kind while they fit, as json::parse keeps them.
    if (integer && negative) {
      std::int64_t v = 0;
      if (auto r = std::from_chars(b, p_, v); r.ec == std::errc() && r.ptr == p_) return json(v);
    } else if (integer) {
      std::uint64_t v = 0;
      if (auto r = std::from_chars(b, p_, v); r.ec == std::errc() && r.ptr == p_) return json(v);
    }
    double d = 0;
    auto r = std::from_chars(b, p_, d);
    if (r.ptr != p_) return std::nullopt;
    if (r.ec == std::errc::result_out_of_range) {
      // Too small rounds to zero or a subnormal; too large is an error (as json::parse has it).
      d = std::strtod(std::string(b, p_).c_str(), nullptr);
      if (!std::isfinite(d)) return std::nullopt;
    } else if (r.ec != std::errc()) {
      return std::nullopt;
    }
    return json(d);
  }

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

  std::optional<std::string> string() {
    if (!at('"')) return std::nullopt;
    ++p_;
    // Where it ends, so that the text is allocated once at its size.
    const char* s = p_;
    bool plain = true;
    const char* q = s;
    for (; q != end_ && *q != '"'; ++q) {
      if (static_cast<unsigned char>(*q) < 0x20) return std::nullopt;
      if (*q == '\\') {
        plain = false;
        if (++q == end_) return std::nullopt;
      }
    }
    if (q == end_) return std::nullopt;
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
        auto k = kEscaped.find(e);
        if (k == std::string_view::npos) return std::nullopt;
        out.push_back(kMeant[k]);
        continue;
      }
      auto cp = hex4();
      if (!cp) return std::nullopt;
      if (*cp >= 0xDC00 && *cp <= 0xDFFF) return std::nullopt;  // a low half alone
      if (*cp >= 0xD800 && *cp <= 0xDBFF) {
        if (q - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return std::nullopt;
        p_ += 2;
        auto low = hex4();
        if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
        *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
      }
      util::append_utf8(out, *cp);
    }
    p_ = q + 1;
    return out;
  }

  const char* p_;
  const char* end_;
  json root_;
  std::vector<json*> stack_;
  std::string key_;
};

}  // namespace

std::optional<nlohmann::json> read_message_json(std::string_view text) { return Reader(text).run(); }

}  // namespace shell::detail
