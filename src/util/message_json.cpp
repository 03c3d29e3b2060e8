#include "util/message_json.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "util/ascii.hpp"
#include "util/json_string_stops.hpp"
#include "util/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace util::message_json {

namespace {

using json = nlohmann::json;
namespace sj = util::strict_json;

// What the reader builds, told apart from how it reads: a plain tree, one for
// the remote dispatcher's record readers, and an insertion-ordered one for the
// desktop dispatcher and kept text. Every rule of the text (and every
// message) lives in the reader alone.
struct JsonTree {
  using Node = json;
  static constexpr bool kPositions = false;
  struct Frame {
    Node* node;
  };
  static Node object(sj::Pos) { return json::object(); }
  static Node array(sj::Pos) { return json::array(); }
  static Node string(std::string&& s, sj::Pos) { return json(std::move(s)); }
  static Node negative(std::int64_t v, sj::Pos) { return json(v); }
  static Node unsigned_integer(std::uint64_t v, sj::Pos) { return json(v); }
  static Node floating(double v, sj::Pos) { return json(v); }
  static Node boolean(bool v, sj::Pos) { return json(v); }
  static Node null(sj::Pos) { return json(nullptr); }
  static bool is_object(const Node& n) { return n.is_object(); }
  static void expect_members(Node&, std::size_t) {}
  // Null when the object has the name already.
  static Node* place(Frame& f, std::string& key, sj::Pos, Node&& v) {
    if (f.node->is_array()) {
      auto& a = f.node->get_ref<json::array_t&>();
      a.push_back(std::move(v));
      return &a.back();
    }
    auto [slot, fresh] = f.node->get_ref<json::object_t&>().try_emplace(key, std::move(v));
    return fresh ? &slot->second : nullptr;
  }
};

struct ValueTree {
  using Node = sj::Value;
  static constexpr bool kPositions = true;
  // Small objects are searched for a repeated name as they stand; a large
  // one keeps its names in a set, so a message of many names reads in
  // linear time.
  static constexpr std::size_t kScanUpTo = 16;
  struct Frame {
    Node* node;
    std::unique_ptr<std::unordered_set<std::string>> names;
  };
  static Node make(sj::Value::Kind kind, sj::Pos pos) {
    Node n;
    n.kind = kind;
    n.pos = pos;
    return n;
  }
  static Node object(sj::Pos pos) { return make(sj::Value::Kind::Object, pos); }
  static Node array(sj::Pos pos) { return make(sj::Value::Kind::Array, pos); }
  static Node string(std::string&& s, sj::Pos pos) {
    auto n = make(sj::Value::Kind::String, pos);
    n.text = std::move(s);
    return n;
  }
  // "-0" is the integer 0, as strict_json::parse reads it.
  static Node negative(std::int64_t v, sj::Pos pos) {
    if (v == 0) return unsigned_integer(0, pos);
    auto n = make(sj::Value::Kind::Int, pos);
    n.int_value = v;
    return n;
  }
  static Node unsigned_integer(std::uint64_t v, sj::Pos pos) {
    auto n = make(sj::Value::Kind::UInt, pos);
    n.uint_value = v;
    return n;
  }
  static Node floating(double v, sj::Pos pos) {
    auto n = make(sj::Value::Kind::Float, pos);
    n.float_value = v;
    return n;
  }
  static Node boolean(bool v, sj::Pos pos) {
    auto n = make(sj::Value::Kind::Bool, pos);
    n.boolean = v;
    return n;
  }
  static Node null(sj::Pos pos) { return make(sj::Value::Kind::Null, pos); }
  static bool is_object(const Node& n) { return n.is_object(); }
  static void expect_members(Node& n, std::size_t count) { n.members.reserve(count); }
  static Node* place(Frame& f, std::string& key, sj::Pos key_pos, Node&& v) {
    Node& top = *f.node;
    if (top.is_array()) {
      top.items.push_back(std::move(v));
      return &top.items.back();
    }
    auto& members = top.members;
    if (members.size() < kScanUpTo) {
      for (const auto& m : members)
        if (m.key == key) return nullptr;
    } else {
      if (!f.names) {
        f.names = std::make_unique<std::unordered_set<std::string>>();
        for (const auto& m : members) f.names->insert(m.key);
      }
      if (!f.names->insert(key).second) return nullptr;
    }
    members.push_back(sj::Member{std::move(key), key_pos, std::move(v)});
    return &members.back().value;
  }
};

// Insertion-ordered, for text the app kept and writes out again in the order
// it came: names are appended in place, never looked up in the map, so an
// object of many names reads in linear time.
struct OrderedTree {
  using Node = nlohmann::ordered_json;
  static constexpr bool kPositions = false;
  struct Frame {
    Node* node;
    std::unique_ptr<std::unordered_set<std::string>> names;
  };
  static Node object(sj::Pos) { return Node::object(); }
  static Node array(sj::Pos) { return Node::array(); }
  static Node string(std::string&& s, sj::Pos) { return Node(std::move(s)); }
  static Node negative(std::int64_t v, sj::Pos) { return Node(v); }
  static Node unsigned_integer(std::uint64_t v, sj::Pos) { return Node(v); }
  static Node floating(double v, sj::Pos) { return Node(v); }
  static Node boolean(bool v, sj::Pos) { return Node(v); }
  static Node null(sj::Pos) { return Node(nullptr); }
  static bool is_object(const Node& n) { return n.is_object(); }
  static void expect_members(Node& n, std::size_t count) {
    static_cast<Node::object_t::Container&>(n.get_ref<Node::object_t&>()).reserve(count);
  }
  static Node* place(Frame& f, std::string& key, sj::Pos, Node&& v) {
    if (f.node->is_array()) {
      auto& a = f.node->get_ref<Node::array_t&>();
      a.push_back(std::move(v));
      return &a.back();
    }
    auto& slots = static_cast<Node::object_t::Container&>(f.node->get_ref<Node::object_t&>());
    if (slots.size() < ValueTree::kScanUpTo) {
      for (const auto& slot : slots)
        if (slot.first == key) return nullptr;
    } else {
      if (!f.names) {
        f.names = std::make_unique<std::unordered_set<std::string>>();
        for (const auto& slot : slots) f.names->insert(slot.first);
      }
      if (!f.names->insert(key).second) return nullptr;
    }
    slots.emplace_back(std::move(key), std::move(v));
    return &slots.back().second;
  }
};

template <class Tree>
class Reader {
 public:
  using Node = typename Tree::Node;

  explicit Reader(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Reads the one value that starts at `from` inside `text`, a member of
  // the message's top-level object, and stops after it: the value is read as
  // the whole message's reading would read it there, one level deep, its
  // places counted from the message's start.
  Reader(std::string_view text, const char* from, const char* line_start, std::uint32_t line)
      : begin_(text.data()),
        p_(from),
        end_(text.data() + text.size()),
        line_start_(line_start),
        line_(line),
        depth_base_(1) {}

  // Where an embedded reading stopped.
  const char* stop() const { return p_; }

  util::Result<Node> run() {
    if (!depth_base_ && end_ - p_ >= 3 && std::string_view(p_, 3) == "\xEF\xBB\xBF") {
      p_ += 3;
      line_start_ = p_;
    }
    enum class Want { Value, ValueOrClose, Key, KeyOrClose, After } want = Want::Value;
    for (;;) {
      skip_space();
      switch (want) {
        case Want::ValueOrClose:
          if (at(']')) {
            ++p_;
            close();
            want = Want::After;
            break;
          }
          [[fallthrough]];
        case Want::Value: {
          if (p_ == end_) return fail("the text ends where a value belongs");
          char c = *p_;
          const char* start = p_;
          const auto pos = here();
          if (stack_.size() == 1 && Tree::is_object(*stack_[0].node)) top_value_ = start;
          if (c == '{' || c == '[') {
            if (stack_.size() + depth_base_ >= kMaxDepth)
              return fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
            auto* open = place(c == '{' ? Tree::object(pos) : Tree::array(pos));
            if (!open) return fail(duplicate(), start);
            // A message is a call of four members: room for them at once.
            if (c == '{' && stack_.empty() && !depth_base_) Tree::expect_members(*open, 4);
            ++p_;
            typename Tree::Frame frame{};
            frame.node = open;
            stack_.push_back(std::move(frame));
            want = c == '{' ? Want::KeyOrClose : Want::ValueOrClose;
          } else {
            auto v = scalar(pos);
            if (!v) return fail(why_, start);
            if (!place(std::move(*v))) return fail(duplicate(), start);
            if (stack_.size() == 1) member_done();
            want = Want::After;
          }
          break;
        }
        case Want::KeyOrClose:
          if (at('}')) {
            ++p_;
            close();
            want = Want::After;
            break;
          }
          [[fallthrough]];
        case Want::Key: {
          if (!at('"')) return fail("a name in quotes expected");
          const char* start = p_;
          key_pos_ = here();
          auto k = string();
          if (!k) return fail(why_, start);
          key_ = std::move(*k);
          if (stack_.size() == 1) id_member_ = key_ == "id";
          skip_space();
          if (!at(':')) return fail("':' expected after a name");
          ++p_;
          want = Want::Value;
          break;
        }
        case Want::After: {
          if (stack_.empty()) {
            if (depth_base_) return std::move(root_);
            if (p_ != end_) return fail("text after the value");
            return std::move(root_);
          }
          bool object = Tree::is_object(*stack_.back().node);
          if (at(',')) {
            ++p_;
            want = object ? Want::Key : Want::Value;
          } else if (at(object ? '}' : ']')) {
            ++p_;
            close();
          } else {
            return fail(object ? "',' or '}' expected" : "',' or ']' expected");
          }
          break;
        }
      }
    }
  }

  // The text of the top-level `id` member, once run() has read it.
  std::string_view id_text() const { return id_text_; }

 private:
  bool at(char c) const { return p_ != end_ && *p_ == c; }

  util::Result<Node> fail(std::string_view why, const char* at = nullptr) const {
    return util::fail(fmt::format("invalid message: {} at byte {}", why, (at ? at : p_) - begin_));
  }
  std::string duplicate() const { return fmt::format("duplicate field `{}`", util::lossy_utf8(key_)); }
  std::nullopt_t bad(const char* why) {
    why_ = why;
    return std::nullopt;
  }

  sj::Pos here() const {
    if constexpr (Tree::kPositions) return sj::Pos{line_, static_cast<std::uint32_t>(p_ - line_start_ + 1)};
    return {};
  }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) {
      if constexpr (Tree::kPositions) {
        if (*p_ == '\n') {
          ++line_;
          line_start_ = p_ + 1;
        }
      }
      ++p_;
    }
  }

  void close() {
    stack_.pop_back();
    if (stack_.size() == 1) member_done();
  }

  // A member of the top-level object has been read whole.
  void member_done() {
    if (!id_member_ || !top_value_ || !Tree::is_object(*stack_[0].node)) return;
    id_text_ = std::string_view(top_value_, std::size_t(p_ - top_value_));
    id_member_ = false;
  }

  // Containers on the stack are never moved while they are open: only the
  // innermost one grows. Null when the object has the name already.
  Node* place(Node&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    return Tree::place(stack_.back(), key_, key_pos_, std::move(v));
  }

  std::optional<Node> scalar(sj::Pos pos) {
    char c = *p_;
    if (c == '"') {
      auto s = string();
      if (!s) return std::nullopt;
      return Tree::string(std::move(*s), pos);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(pos);
    const std::string_view rest(p_, std::size_t(end_ - p_));
    if (rest.starts_with("true")) {
      p_ += 4;
      return Tree::boolean(true, pos);
    }
    if (rest.starts_with("false")) {
      p_ += 5;
      return Tree::boolean(false, pos);
    }
    if (rest.starts_with("null")) {
      p_ += 4;
      return Tree::null(pos);
    }
    return bad("a value expected");
  }

  std::optional<Node> number(sj::Pos pos) {
    const char* b = p_;
    auto digits = [&] {
      const char* s = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ - s;
    };
    bool negative = at('-');
    if (negative) ++p_;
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
      if (auto r = std::from_chars(b, p_, v); r.ec == std::errc() && r.ptr == p_) return Tree::negative(v, pos);
    } else if (integer) {
      std::uint64_t v = 0;
      if (auto r = std::from_chars(b, p_, v); r.ec == std::errc() && r.ptr == p_) return Tree::unsigned_integer(v, pos);
    }
    double d = 0;
    auto r = std::from_chars(b, p_, d);
    if (r.ptr != p_) return bad("a number expected");
    if (r.ec == std::errc::result_out_of_range) {
      // Too small rounds to zero or a subnormal; too large is an error (as json::parse has it).
      d = std::strtod(std::string(b, p_).c_str(), nullptr);
      if (!std::isfinite(d)) return bad("a number out of range");
    } else if (r.ec != std::errc()) {
      return bad("a number expected");
    }
    return Tree::floating(d, pos);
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
  const char* line_start_ = begin_;
  std::uint32_t line_ = 1;
  const char* why_ = "a value expected";
  Node root_;
  std::vector<typename Tree::Frame> stack_;
  std::string key_;
  sj::Pos key_pos_;
  bool id_member_ = false;
  const char* top_value_ = nullptr;
  std::string_view id_text_;
  std::size_t depth_base_ = 0;  // levels around the value read
};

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
      auto name = read(t_.substr(key_begin, i_ - key_begin));
      space();
      if (!name || !name->is_string() || !take(':')) return;
      space();
      std::size_t value_begin = i_;
      if (!value()) return;
      member(name->get_ref<const std::string&>(), t_.substr(value_begin, i_ - value_begin));
      space();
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

template <class J>
  requires nlohmann::detail::is_basic_json<J>::value
J* member_of(J& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}
sj::Value* member_of(sj::Value& object, std::string_view name) {
  // Names are never repeated in what the reader gives.
  for (auto& m : object.members)
    if (m.key == name) return &m.value;
  return nullptr;
}
template <class J>
  requires nlohmann::detail::is_basic_json<J>::value
bool is_text(const J& v, std::string_view text) {
  return v.is_string() && v.template get_ref<const std::string&>() == text;
}
bool is_text(const sj::Value& v, std::string_view text) { return v.is_string() && v.text == text; }
template <class J>
  requires nlohmann::detail::is_basic_json<J>::value
std::string* text_of(J& v) {
  return v.is_string() ? &v.template get_ref<std::string&>() : nullptr;
}
std::string* text_of(sj::Value& v) { return v.is_string() ? &v.text : nullptr; }

// A compare of a known length, made in place rather than by a call: every
// call's envelope makes several.
template <std::size_t N>
bool is(std::string_view s, const char (&word)[N]) {
  return s.size() == N - 1 && std::memcmp(s.data(), word, N - 1) == 0;
}

// The envelope of a call as front ends write it, read straight off the text
// without building the tree of the whole message: one object of `type`,
// `id`, `cmd` and `args` in any order, their names, `type`, `cmd` and a
// string id without escapes, an id that is a string or an integer. The
// arguments are read by the full reader where they stand. Anything else (an
// unknown or repeated member, an escape, white space or bytes the reader
// would refuse, another kind of id) is left to the full reading, which
// decides: what this takes, it takes as that reading takes it.
template <class Tree>
class CallScanner {
 public:
  using Node = typename Tree::Node;

  explicit CallScanner(std::string_view text, bool lean = false)
      : text_(text), begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), lean_(lean) {}

  // Fills `out` with the call; none when the full reading decides. Each
  // part is read straight into its place: a call costs no moves of its parts.
  void run(std::optional<Call<Node>>& out) {
    if (!usual(out)) rest(out);
  }
  // The envelope as front ends write it, alone: false (and `out` empty) for
  // anything else, which rest() then reads.
  bool usual(std::optional<Call<Node>>& out) {
    if (written_as_usual(out.emplace())) return true;
    out.reset();
    return false;
  }
  // The member-by-member reading of what usual() did not take.
  void rest(std::optional<Call<Node>>& out) {
    p_ = begin_;
    if (!scan(out.emplace())) out.reset();
  }
  // Whether usual() took the call and saw on the way that every byte of its
  // text is ASCII: its parts were all names, digits and plain strings read
  // here, none of them with a byte of 0x80 or above.
  bool known_ascii() const { return known_ascii_; }

 private:
  // The envelope as front ends write it, with no white space: each member's
  // name is told by its first letter and compared whole with its colon (and
  // `type` with its value), rather than read as a string and then compared.
  // Read through a local cursor, so that it stays in a register: the common
  // parts (a short unsigned id, a plain name, arguments written as {}) are
  // read here, anything rarer by the member readers below from where this
  // stands. False for anything else, which the member-by-member reading
  // below then takes.
  bool written_as_usual(Call<Node>& call) {
    static constexpr std::string_view kType = R"("type":"invoke")", kId = R"("id":)", kCmd = R"("cmd":")",
                                      kArgs = R"("args":)";
    constexpr unsigned kTypeBit = 1, kIdBit = 2, kCmdBit = 4, kArgsBit = 8;
    const char* p = p_;
    const char* const end = end_;
    if (p == end || *p != '{') return false;
    ++p;
    unsigned seen = 0;
    // High bits seen in the name; any part read by another reader leaves
    // the text's bytes unknown.
    unsigned high = 0;
    bool all_seen = true;
    for (;;) {
      if (end - p < 2 || *p != '"') return false;
      unsigned member = 0;
      switch (p[1]) {
        case 't':
          if (!starts(p, kType)) return false;
          p += kType.size();
          member = kTypeBit;
          break;
        case 'i': {
          if (!starts(p, kId)) return false;
          p += kId.size();
          const char* start = p;
          if (!usual_id(p, call.id)) {
            p_ = p;
            if (!id_value(call.id)) return false;
            p = p_;
            all_seen = false;
          }
          if (!lean_) call.id_text.assign(start, std::size_t(p - start));
          member = kIdBit;
          break;
        }
        case 'c': {
          if (!starts(p, kCmd)) return false;
          p += kCmd.size();
          const char* name = p;
          p = plain_run(p, end, high);
          if (p == end || *p != '"') return false;
          call.cmd.assign(std::string_view(name, std::size_t(p - name)));
          ++p;
          member = kCmdBit;
          break;
        }
        case 'a':
          if (!starts(p, kArgs)) return false;
          p += kArgs.size();
          if (end - p >= 2 && p[0] == '{' && p[1] == '}') {
            p += 2;
            if (lean_) call.args_empty = true;
            else call.args = Tree::object(here(p - 2));
          } else {
            p_ = p;
            if (!args_value(call)) return false;
            p = p_;
            all_seen = false;
          }
          member = kArgsBit;
          break;
        default:
          return false;
      }
      if (seen & member) return false;
      seen |= member;
      if (p == end) return false;
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p != '}') return false;
      ++p;
      break;
    }
    p_ = p;
    if (p != end || (seen & (kTypeBit | kIdBit | kCmdBit)) != (kTypeBit | kIdBit | kCmdBit)) return false;
    known_ascii_ = all_seen && !high;
    return true;
  }
  bool starts(const char* p, std::string_view word) const {
    return std::size_t(end_ - p) >= word.size() && std::memcmp(p, word.data(), word.size()) == 0;
  }
  // An unsigned integer id of up to 18 digits, read as from_chars reads it;
  // false (with `p` where it was) for any other id, which id_value reads.
  bool usual_id(const char*& p, Node& into) const {
    const char* q = p;
    std::uint64_t v = 0;
    if (end_ - p >= 8) {
      // Up to seven digits (nearly every id) read from one word: the digits
      // are counted, moved to the word's top, and summed in three steps.
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      const auto n = leading_digits(w);
      if (n > 0 && n < 8) {
        v = eight_digits((w - 0x3030303030303030ull) << (8 * (8 - n)));
        q = p + n;
      }
    }
    if (q == p)
      for (unsigned d; q != end_ && (d = unsigned(*q) - '0') < 10; ++q) v = v * 10 + d;
    const auto digits = q - p;
    // None, more than from_chars is sure to take, or a leading zero (which the member's end refuses).
    if (digits == 0 || digits > 18 || (*p == '0' && digits > 1)) return false;
    into = Tree::unsigned_integer(v, here(p));
    p = q;
    return true;
  }

  bool scan(Call<Node>& call) {
    constexpr unsigned kType = 1, kId = 2, kCmd = 4, kArgs = 8;
    unsigned seen = 0;
    space();
    if (!take('{')) return false;
    for (;;) {
      space();
      auto name = plain_string();
      if (!name) return false;
      space();
      if (!take(':')) return false;
      space();
      const unsigned member = is(*name, "type")   ? kType
                              : is(*name, "id")   ? kId
                              : is(*name, "cmd")  ? kCmd
                              : is(*name, "args") ? kArgs
                                                  : 0;
      if (!member || (seen & member)) return false;
      seen |= member;
      if (member == kType) {
        auto type = plain_string();
        if (!type || !is(*type, "invoke")) return false;
      } else if (member == kCmd) {
        auto name_text = plain_string();
        if (!name_text) return false;
        call.cmd.assign(*name_text);
      } else if (member == kId) {
        const char* start = p_;
        if (!id_value(call.id)) return false;
        if (!lean_) call.id_text.assign(start, std::size_t(p_ - start));
      } else if (!args_value(call)) {
        return false;
      }
      space();
      if (take(',')) continue;
      if (take('}')) break;
      return false;
    }
    space();
    return p_ == end_ && (seen & (kType | kId | kCmd)) == (kType | kId | kCmd);
  }

  bool at(char c) const { return p_ != end_ && *p_ == c; }
  bool take(char c) {
    if (!at(c)) return false;
    ++p_;
    return true;
  }
  void space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // The line and the start of the line `at` is on, as the reader counts them.
  std::pair<std::uint32_t, const char*> line(const char* at) const {
    std::uint32_t n = 1;
    const char* start = begin_;
    if constexpr (Tree::kPositions) {
      for (const char* q = begin_; q != at; ++q)
        if (*q == '\n') {
          ++n;
          start = q + 1;
        }
    }
    return {n, start};
  }
  std::pair<std::uint32_t, const char*> line() const { return line(p_); }
  sj::Pos here(const char* at) const {
    if constexpr (Tree::kPositions) {
      auto [n, start] = line(at);
      return sj::Pos{n, static_cast<std::uint32_t>(at - start + 1)};
    }
    return {};
  }
  sj::Pos here() const { return here(p_); }

  // A string without escapes or control characters, its text.
  std::optional<std::string_view> plain_string() {
    if (!take('"')) return std::nullopt;
    const char* s = p_;
    unsigned high = 0;
    p_ = plain_run(p_, end_, high);
    if (p_ == end_ || *p_ != '"') return std::nullopt;
    return std::string_view(s, std::size_t(p_++ - s));
  }
  // How many of the eight bytes of `w`, in the order written, are decimal
  // digits before the first that is not one. A carry out of a byte of 0xFA
  // and up can only mark the bytes after it, which come later.
  static unsigned leading_digits(std::uint64_t w) {
    constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ull, kZero = 0x3030303030303030ull;
    const std::uint64_t other = ((w & kHigh) ^ kZero) | (((w + 0x0606060606060606ull) & kHigh) ^ kZero);
    return other ? unsigned(std::countr_zero(other)) / 8 : 8;
  }
  // The number of eight digit values, one a byte, the first the highest.
  static std::uint64_t eight_digits(std::uint64_t d) {
    d = d * 10 + (d >> 8);
    return (((d & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
            (((d >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
           32;
  }
  // Where the run of a plain string's bytes from `p` ends: at a quote, a
  // backslash, a control character or the end. Sixteen or eight bytes at a
  // time while they remain: a command's name is mostly longer than eight.
  // `high` gains a set bit if a byte of the run is 0x80 or above.
  static const char* plain_run(const char* p, const char* end, unsigned& high) {
#if defined(__SSE2__)
    for (; end - p >= 16; p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const auto top = unsigned(_mm_movemask_epi8(v));
      if (auto m = json_string::stops(v)) {
        high |= top & (m - 1) & ~m;  // the bytes before the first stop
        return p + std::countr_zero(m);
      }
      high |= top;
    }
#endif
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    for (; end - p >= 8; p += 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (std::uint64_t stops = json_string::stops(w)) {
        high |= (w & kHigh & ((stops & -stops) - 1)) != 0;
        return p + std::countr_zero(stops) / 8;
      }
      high |= (w & kHigh) != 0;
    }
    for (; p != end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20; ++p)
      high |= static_cast<unsigned char>(*p) >> 7;
    return p;
  }

  // A plain string or an integer of its kind; a fraction, an exponent or a
  // digit after a leading zero is what the member's end refuses.
  bool id_value(Node& into) {
    const auto pos = here();
    if (at('"')) {
      auto s = plain_string();
      if (!s) return false;
      into = Tree::string(std::string(*s), pos);
      return true;
    }
    const char* b = p_;
    const bool negative = take('-');
    // Nearly every id is a short run of digits: summed as they are passed
    // over, as from_chars would sum them, with no call; a longer one (or a
    // negative one) goes to from_chars for its range.
    std::uint64_t v = 0;
    if (!take('0')) {
      const char* digits = p_;
      for (unsigned d; p_ != end_ && (d = unsigned(*p_) - '0') < 10; ++p_) v = v * 10 + d;
      if (p_ == digits) return false;
    }
    if (negative) {
      std::int64_t n = 0;
      auto r = std::from_chars(b, p_, n);
      if (r.ec != std::errc() || r.ptr != p_) return false;
      into = Tree::negative(n, pos);
      return true;
    }
    if (p_ - b > 18)
      if (auto r = std::from_chars(b, p_, v); r.ec != std::errc() || r.ptr != p_) return false;
    into = Tree::unsigned_integer(v, pos);
    return true;
  }

  bool args_value(Call<Node>& call) {
    Node& into = call.args;
    const auto pos = here();
    if (at('{')) {
      const char* q = p_ + 1;
      while (q != end_ && (*q == ' ' || *q == '\t' || *q == '\n' || *q == '\r')) ++q;
      if (q != end_ && *q == '}') {
        p_ = q + 1;
        if (lean_) call.args_empty = true;
        else into = Tree::object(pos);
        return true;
      }
    }
    auto [n, start] = line();
    Reader<Tree> reader(text_, p_, start, n);
    auto value = reader.run();
    if (!value) return false;
    p_ = reader.stop();
    into = std::move(*value);
    return true;
  }

  std::string_view text_;
  const char* begin_;
  const char* p_;
  const char* end_;
  bool lean_;
  bool known_ascii_ = false;
};

template <class Tree>
std::optional<Call<typename Tree::Node>> read_call_whole_as(std::string_view text) {
  using Node = typename Tree::Node;
  Reader<Tree> reader(text);
  auto frame = reader.run();
  if (!frame) {
    auto id_text = skim_call_id(text);
    if (!id_text) return std::nullopt;
    auto id = Reader<Tree>(*id_text).run();
    if (!id) return std::nullopt;
    return Call<Node>{std::move(*id), std::string(*id_text), {}, Node(), frame.error()};
  }
  if (!frame->is_object()) return std::nullopt;
  const Node* type = member_of(*frame, "type");
  Node* id = member_of(*frame, "id");
  if (!type || !is_text(*type, "invoke") || !id) return std::nullopt;
  Call<Node> call{std::move(*id), std::string(reader.id_text()), {}, Node(), std::nullopt};
  Node* cmd = member_of(*frame, "cmd");
  std::string* name = cmd ? text_of(*cmd) : nullptr;
  if (!name) {
    call.refused = cmd ? "invalid message: `cmd` is not a string" : "invalid message: missing field `cmd`";
    return call;
  }
  call.cmd = std::move(*name);
  if (Node* args = member_of(*frame, "args")) call.args = std::move(*args);
  return call;
}

template <class Tree>
std::optional<Call<typename Tree::Node>> read_call_as(std::string_view text, bool lean = false) {
  std::optional<Call<typename Tree::Node>> call;
  CallScanner<Tree>(text, lean).run(call);
  if (!call) call = read_call_whole_as<Tree>(text);
  return call;
}

}  // namespace

util::Result<nlohmann::json> read(std::string_view text) { return Reader<JsonTree>(text).run(); }

util::Result<strict_json::Value> read_value(std::string_view text) { return Reader<ValueTree>(text).run(); }

util::Result<nlohmann::ordered_json> read_ordered(std::string_view text) { return Reader<OrderedTree>(text).run(); }

bool valid_message_text(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    high |= w;
  }
  for (; i < n; ++i) high |= static_cast<unsigned char>(p[i]);
  return (high & 0x8080808080808080ull) == 0 || util::valid_utf8(text);
}

std::optional<std::string_view> skim_call_id(std::string_view text) {
  std::optional<std::string_view> id;
  bool invoke = false;
  Skimmer(text).members([&](const std::string& name, std::string_view value) {
    if (name != "id" && name != "type") return;
    auto v = read(value);
    if (name == "id") id = v ? std::optional(value) : std::nullopt;
    else invoke = v && *v == "invoke";
  });
  if (!invoke) return std::nullopt;
  return id;
}

std::optional<Call<nlohmann::ordered_json>> read_call(std::string_view text) { return read_call_as<OrderedTree>(text); }

std::optional<Call<nlohmann::ordered_json>> read_lean_call(std::string_view text) {
  return read_call_as<OrderedTree>(text, true);
}

bool read_checked_lean_call(std::string_view text, std::optional<Call<nlohmann::ordered_json>>& call) {
  CallScanner<OrderedTree> scanner(text, true);
  const bool usual = scanner.usual(call);
  if (usual && scanner.known_ascii()) return true;
  if (!valid_message_text(text)) {
    call.reset();
    return false;
  }
  if (usual) return true;
  scanner.rest(call);
  if (!call) call = read_call_whole_as<OrderedTree>(text);
  return true;
}

std::optional<Call<strict_json::Value>> read_call_value(std::string_view text) {
  return read_call_as<ValueTree>(text);
}

namespace testing {
std::optional<Call<nlohmann::ordered_json>> read_call_whole(std::string_view text) {
  return read_call_whole_as<OrderedTree>(text);
}
std::optional<Call<strict_json::Value>> read_call_value_whole(std::string_view text) {
  return read_call_whole_as<ValueTree>(text);
}
}  // namespace testing

}  // namespace util::message_json
