/*
 * Edits TOML as text, so that comments and layout outside the edited bytes survive. A parse of the
 * text supplies values and their source positions, which are turned into byte offsets, and header
 * lines are indexed on top of it. Readers look paths up in that parsed snapshot, while `set` and
 * `remove` splice a copy of its text and hand the copy to `replace_text`. That function parses the
 * result again and swaps the snapshot only on success, so a refused edit leaves the document as it
 * was.
 */
#include "util/toml_edit.hpp"

#include <algorithm>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

namespace toml_edit {

namespace {

bool bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Line feeds are left out on purpose: scans using this stay on their line.
bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string quote(std::string_view text, HexDigits digits) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  // The unsigned type matters: as a negative char, a UTF-8 byte such as 0xC3 would fail the `>=
  // 0x20` test and be escaped instead of copied.
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        // TOML's basic strings admit neither the C0 controls nor DEL.
        if (c >= 0x20 && c != 0x7F)
          out += char(c);
        else if (digits == HexDigits::lower)
          out += fmt::format("\\u{:04x}", unsigned(c));
        else
          out += fmt::format("\\u{:04X}", unsigned(c));
    }
  }
  out += '"';
  return out;
}

// An empty key has no bare form and becomes `""`; a key like `a.b` is quoted because its dot would
// otherwise split it in two.
std::string render_key(std::string_view key) {
  if (!key.empty() && std::all_of(key.begin(), key.end(), bare_key_char)) return std::string(key);
  return quote(key);
}

namespace {
std::string render_path(const Path& path) {
  std::string out;
  for (const auto& k : path) {
    // Even an empty key renders as two quotes, so `out` is empty only before the first component.
    if (!out.empty()) out += '.';
    out += render_key(k);
  }
  return out;
}
}  // namespace

std::string render_value(const Value& value) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return quote(s); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(const std::vector<std::string>& items) const {
      std::string out = "[";
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += quote(items[i]);
      }
      return out + "]";
    }
  };
  return std::visit(Visitor{}, value);
}

// ---------------------------------------------------------------- parsed text

struct Document::Parsed {
  std::string text;
  toml::table root;
  // Line n starts at `line_starts[n - 1]`; the entries ascend.
  std::vector<std::size_t> line_starts;
  struct Header {
    std::size_t start;      // offset of '['
    std::size_t body;       // offset after the header's line
    Path path;
  };
  std::vector<Header> headers;                        // in text order
  // The keys point into `root`, so `root` must not change once `collect` has run.
  std::map<const toml::node*, std::size_t> header_of;  // explicit [table] / [[array]] element -> index

  std::size_t offset(const toml::source_position& pos) const {
    // A missing or out-of-range position maps to the end of the text.
    if (pos.line == 0 || pos.line > line_starts.size()) return text.size();
    std::size_t off = line_starts[pos.line - 1];
    // columns count code points
    for (std::size_t col = 1; col < pos.column && off < text.size(); ++col) {
      // UTF-8 continuation bytes (10xxxxxx) belong to the code point before them. In `é = 1` the
      // `=` is at column 3 but 3 bytes into the line, since `é` takes two.
      ++off;
      while (off < text.size() && (static_cast<unsigned char>(text[off]) & 0xC0) == 0x80) ++off;
    }
    return off;
  }
  std::size_t begin_of(const toml::node& n) const { return offset(n.source().begin); }
  std::size_t end_of(const toml::node& n) const { return offset(n.source().end); }

  std::size_t line_start(std::size_t off) const {
    // The search starts one byte before `off`, so an offset just after a line feed is its own line
    // start.
    auto p = text.rfind('\n', off == 0 ? 0 : off - 1);
    return (off == 0 || p == std::string::npos) ? 0 : p + 1;
  }
  std::size_t line_end(std::size_t off) const {  // after the line feed
    auto p = text.find('\n', off);
    return p == std::string::npos ? text.size() : p + 1;
  }

  std::size_t body_end(std::size_t from) const {
    // Headers are in text order, so the first match is the nearest. A section directly followed by
    // another header has an empty body.
    for (const auto& h : headers)
      if (h.start >= from) return h.start;
    return text.size();
  }

  // Every value's span, so that a line inside a multi-line array or string is
  // never taken for a header.
  void value_spans(const toml::node& node, std::vector<std::pair<std::size_t, std::size_t>>& out) const {
    if (auto* t = node.as_table(); t && !t->is_inline()) {
      for (auto&& [k, child] : *t) value_spans(child, out);
    } else if (auto* a = node.as_array(); a && a->is_array_of_tables()) {
      for (auto& e : *a) value_spans(e, out);
    } else {
      // Inline tables and plain arrays count as one span, brackets included; only section tables
      // and arrays of tables are descended into.
      out.emplace_back(begin_of(node), end_of(node));
    }
  }

  // Header lines found in the text; each is parsed on its own for its key path.
  void collect() {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    value_spans(root, spans);
    std::sort(spans.begin(), spans.end());
    // Spans and line starts both ascend, so this index only moves forward past spans that ended
    // before the line.
    std::size_t span = 0;
    for (std::size_t ls : line_starts) {
      while (span < spans.size() && spans[span].second <= ls) ++span;
      // In `a = [\n[1]\n]` the array spans offsets 4 to 11 and the second line starts at 6, so
      // `[1]` is skipped; parsed alone it would pass for a table named 1.
      bool inside = false;
      for (std::size_t i = span; i < spans.size() && spans[i].first < ls; ++i)
        if (spans[i].second > ls) inside = true;
      if (inside) continue;
      std::size_t at = ls;
      while (at < text.size() && blank(text[at])) ++at;
      if (at >= text.size() || text[at] != '[') continue;
      std::string line = text.substr(at, line_end(at) - at);
      toml::table one;
      try {
        // Parsing the line alone lets the library decode quoted and dotted keys and a trailing
        // comment.
        one = toml::parse(line);
      } catch (const toml::parse_error&) {
        continue;
      }
      Path path;
      const toml::node* node = &one;
      bool array = false;
      // A lone header yields a chain of single-entry tables: `[a.b]` gives a, then b, then an
      // empty table that ends the walk. `[[a]]` gives an array whose one element is the empty
      // table.
      while (auto* t = node->as_table()) {
        if (t->size() != 1) break;
        auto it = t->begin();
        path.emplace_back(it->first.str());
        node = &it->second;
        if (auto* a = node->as_array()) {
          array = true;
          if (a->empty()) break;
          node = a->get(0);
        }
      }
      // Array headers are listed too, because they end the body before them, but they get no entry
      // in `header_of`.
      headers.push_back({at, line_end(at), path});
      if (!array)
        if (const auto* found = find(path)) header_of[found] = headers.size() - 1;
    }
  }

  static util::Result<std::shared_ptr<const Parsed>> make(std::string text) {
    auto p = std::make_shared<Parsed>();
    p->text = std::move(text);
    try {
      // The stored copy is parsed, so positions refer to the very bytes that offsets index.
      p->root = toml::parse(p->text);
    } catch (const toml::parse_error& e) {
      return util::fail(fmt::format("line {}, column {}: {}", e.source().begin.line, e.source().begin.column,
                                    e.description()));
    }
    p->line_starts.push_back(0);
    // Text ending in a line feed gets a last entry equal to its size: `a = 1\n` gives 0 and 6.
    for (std::size_t i = 0; i < p->text.size(); ++i)
      if (p->text[i] == '\n') p->line_starts.push_back(i + 1);
    // Needs `root` and `line_starts` filled in first.
    p->collect();
    return std::shared_ptr<const Parsed>(std::move(p));
  }

  const toml::node* find(const Path& path) const {
    // An empty path answers the root. Arrays are not entered, so a path leading through an array
    // of tables finds nothing.
    const toml::node* node = &root;
    for (const auto& k : path) {
      auto* t = node->as_table();
      if (!t) return nullptr;
      node = t->get(k);
      if (!node) return nullptr;
    }
    return node;
  }

  // Where a key-value entry written inside an inline table starts: back from the
  // leaf key over the dotted components before it.
  std::size_t entry_start(std::size_t key_begin) const {
    // `s` stays at the start of a key component and moves left while a dot precedes it. In `{ a.b
    // = 1 }` it goes from 4 (`b`) over the dot to 2 (`a`), then stops at the brace.
    std::size_t s = key_begin;
    for (;;) {
      std::size_t p = s;
      while (p > 0 && blank(text[p - 1])) --p;
      if (p == 0 || text[p - 1] != '.') return s;
      --p;
      while (p > 0 && blank(text[p - 1])) --p;
      if (p == 0) return s;
      char q = text[p - 1];
      if (q == '"' || q == '\'') {
        auto open = text.rfind(q, p - 2);
        // A double quote after a backslash is part of the key, so the search goes on;
        // single-quoted keys have no escapes.
        while (q == '"' && open != std::string::npos && open > 0 && text[open - 1] == '\\')
          open = text.rfind(q, open - 1);
        if (open == std::string::npos) return s;
        s = open;
      } else {
        while (p > 0 && bare_key_char(text[p - 1])) --p;
        s = p;
      }
    }
  }
};

Document::Document(std::shared_ptr<const Parsed> parsed) : parsed_(std::move(parsed)) {}

util::Result<Document> Document::parse(std::string text) {
  auto parsed = TRY(Parsed::make(std::move(text)));
  return Document(std::move(parsed));
}

const std::string& Document::text() const { return parsed_->text; }

util::Status Document::replace_text(std::string text) {
  // Built beside the current snapshot, which is replaced only after success. From then on,
  // references into the old one must not be used.
  auto parsed = Parsed::make(std::move(text));
  if (!parsed) return util::fail("the edit would make the TOML invalid: " + parsed.error());
  parsed_ = std::move(*parsed);
  return {};
}

// ---------------------------------------------------------------- reading

bool Document::contains(const Path& path) const { return parsed_->find(path) != nullptr; }
// True for inline tables and for tables merely implied by a deeper header as well.
bool Document::is_table(const Path& path) const {
  auto* n = parsed_->find(path);
  return n && n->is_table();
}

namespace {
std::optional<Value> to_value(const toml::node& n) {
  if (auto* s = n.as_string()) return Value(s->get());
  if (auto* b = n.as_boolean()) return Value(b->get());
  if (auto* i = n.as_integer()) return Value(std::int64_t(i->get()));
  // Only arrays made up of strings convert, the empty array included; one other element gives
  // none. Floats, dates and tables give none too.
  if (auto* a = n.as_array()) {
    std::vector<std::string> items;
    for (auto& e : *a) {
      auto* s = e.as_string();
      if (!s) return std::nullopt;
      items.push_back(s->get());
    }
    return Value(std::move(items));
  }
  return std::nullopt;
}

// `prefix` is one stack shared by the recursion, copied for each leaf. On failure it is left
// unpopped and `out` half filled, so the caller must discard both. Empty tables add nothing.
bool flatten(const toml::table& t, Path& prefix, std::vector<std::pair<Path, Value>>& out) {
  for (auto&& [k, n] : t) {
    prefix.push_back(std::string(k.str()));
    if (auto* sub = n.as_table()) {
      if (!flatten(*sub, prefix, out)) return false;
    } else if (auto v = to_value(n)) {
      out.emplace_back(prefix, std::move(*v));
    } else {
      return false;
    }
    prefix.pop_back();
  }
  return true;
}
}  // namespace

std::optional<Value> Document::get(const Path& path) const {
  auto* n = parsed_->find(path);
  if (!n) return std::nullopt;
  return to_value(*n);
}

std::optional<std::string> Document::get_string(const Path& path) const {
  auto* n = parsed_->find(path);
  if (!n || !n->is_string()) return std::nullopt;
  return n->as_string()->get();
}
std::optional<bool> Document::get_bool(const Path& path) const {
  auto* n = parsed_->find(path);
  if (!n || !n->is_boolean()) return std::nullopt;
  return n->as_boolean()->get();
}
std::optional<std::int64_t> Document::get_int(const Path& path) const {
  auto* n = parsed_->find(path);
  if (!n || !n->is_integer()) return std::nullopt;
  return n->as_integer()->get();
}
std::optional<std::vector<std::string>> Document::get_strings(const Path& path) const {
  auto v = get(path);
  if (!v || !std::holds_alternative<std::vector<std::string>>(*v)) return std::nullopt;
  return std::get<std::vector<std::string>>(*v);
}

// Paths are relative to `table`. One value of an unsupported kind makes the whole answer none,
// rather than a partial list.
std::optional<std::vector<std::pair<Path, Value>>> Document::leaves(const Path& table) const {
  auto* n = parsed_->find(table);
  if (!n || !n->is_table()) return std::nullopt;
  std::vector<std::pair<Path, Value>> out;
  Path prefix;
  if (!flatten(*n->as_table(), prefix, out)) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------- editing

util::Status Document::set(const Path& path, const Value& value) {
  if (path.empty()) return util::fail("an empty key path cannot be set");
  // The last component becomes the key and the rest the table, so a new entry for a.b goes under
  // `[a]`.
  return set(Path(path.begin(), path.end() - 1), Path(path.end() - 1, path.end()), value);
}

// The split between `table` and `key` matters only when something new is written: table a with key
// b.c in an empty file gives `[a]` followed by `b.c = 1`.
util::Status Document::set(const Path& table, const Path& key, const Value& value) {
  if (key.empty()) return util::fail("an empty key path cannot be set");
  const auto& p = *parsed_;
  Path full = table;
  full.insert(full.end(), key.begin(), key.end());
  const std::string rendered = render_value(value);
  std::string text = p.text;

  if (const auto* existing = p.find(full)) {
    if (auto* t = existing->as_table(); t && !t->is_inline())
      return util::fail(fmt::format("{} is a table", render_path(full)));
    if (auto* a = existing->as_array(); a && a->is_array_of_tables())
      return util::fail(fmt::format("{} is an array of tables", render_path(full)));
    // Only the value's own bytes change; the key, spacing and trailing comment stay.
    auto b = p.begin_of(*existing), e = p.end_of(*existing);
    text.replace(b, e - b, rendered);
    return replace_text(std::move(text));
  }

  // Walk down to the deepest existing table; remember the last place that can
  // take a new entry: the root, a [header] table or an inline table.
  enum class Kind { Body, Inline };
  Kind kind = Kind::Body;
  const toml::table* anchor = &p.root;
  // How many components of `full` lead to `anchor`; the rest become the dotted key written there.
  // With `[a]` present, a.b.c is written as `b.c` in its body.
  std::size_t anchor_depth = 0;
  const toml::node* node = &p.root;
  std::size_t depth = 0;
  bool table_real = table.empty();  // the requested table exists and is not merely implied by a header below it
  // Stops before the last component, since `full` itself is known to be absent. Afterwards `depth`
  // is the number of leading components that exist as tables.
  for (; depth + 1 < full.size(); ++depth) {
    auto* next = node->as_table()->get(full[depth]);
    if (!next) break;
    auto* t = next->as_table();
    if (!t) return util::fail(fmt::format("{} is not a table", render_path(Path(full.begin(), full.begin() + depth + 1))));
    node = next;
    bool implicit = false;
    if (kind != Kind::Inline) {
      if (t->is_inline()) {
        kind = Kind::Inline;
        anchor = t;
        anchor_depth = depth + 1;
      } else if (p.header_of.contains(t)) {
        anchor = t;
        anchor_depth = depth + 1;
      } else {
        auto b = p.begin_of(*t);
        // A table without its own header that starts at a bracket comes from a deeper header, as a
        // does when only `[a.b]` is written; one made by a dotted key starts at the key.
        implicit = b < p.text.size() && p.text[b] == '[';
      }
    } else if (!t->is_inline()) {
      // a dotted key inside an inline table: still written inside its braces
    } else {
      anchor = t;
      anchor_depth = depth + 1;
    }
    if (depth + 1 == table.size()) table_real = !implicit;
  }
  bool table_exists = table.empty() || depth >= table.size();

  if (kind == Kind::Inline) {
    Path rel(full.begin() + anchor_depth, full.end());
    auto b = p.begin_of(*anchor), e = p.end_of(*anchor);
    if (e == 0 || e > text.size() || text[e - 1] != '}') return util::fail("unexpected inline table layout");
    // `q` backs up over white space to the end of the last entry, so `{ a = 1 }` becomes `{ a = 1,
    // b = 2 }`.
    std::size_t close = e - 1, q = close;
    while (q > b && (blank(text[q - 1]) || text[q - 1] == '\n' || text[q - 1] == '\r')) --q;
    auto entry = render_path(rel) + " = " + rendered;
    // With no entry to put a comma after, the braces are rewritten whole.
    if (anchor->empty())
      text.replace(b, e - b, "{ " + entry + " }");
    else
      text.insert(q, ", " + entry);
    return replace_text(std::move(text));
  }

  // New lines end the way the file's lines end (CRLF files stay CRLF).
  const std::string_view eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  auto insert_at = [&](std::size_t at, std::string_view insertion) {
    std::string out;
    out.reserve(text.size() + insertion.size() + 2);
    out.append(text, 0, at);
    // A last line without a line feed must be ended first, or the insertion would join it.
    if (at > 0 && text[at - 1] != '\n') out += eol;
    out.append(insertion);
    out.append(text, at, std::string::npos);
    return out;
  };
  // Into the body of the anchor, after its last key line, as a dotted key relative to it.
  auto in_body = [&] {
    Path rel(full.begin() + anchor_depth, full.end());
    // The lookup holds because inline anchors have already returned, and any other anchor below
    // the root was chosen for being in `header_of`.
    std::size_t body_start = anchor_depth > 0 ? p.headers[p.header_of.at(anchor)].body : 0;
    std::size_t body_end = std::max(p.body_end(body_start), body_start);
    std::size_t at = body_start;
    // Blank and comment lines do not move `at`, so a comment block above the next header stays
    // with that header. A body without keys takes the entry right at its start.
    for (std::size_t pos = body_start; pos < body_end;) {
      std::size_t le = std::min(p.line_end(pos), body_end);
      std::string_view content(text.data() + pos, le - pos);
      auto first = content.find_first_not_of(" \t\r\n");
      if (first != std::string_view::npos && content[first] != '#') at = le;
      pos = le;
    }
    return insert_at(at, fmt::format("{} = {}{}", render_path(rel), rendered, eol));
  };
  // A new [header] at the end of the file; the header's parents stay implicit.
  auto new_header = [&] {
    return insert_at(text.size(), fmt::format("{}[{}]{}{} = {}{}", text.empty() ? "" : eol, render_path(table), eol,
                                              render_path(key), rendered, eol));
  };
  // A table implied by headers below it may also have been given keys through
  // dotted keys elsewhere; when the preferred place would not parse, the other is tried.
  bool body_first = table_exists && (table_real || anchor_depth > table.size());
  // The second condition covers an implied table whose key leads into a real header: with only
  // `[a.b]`, table a and key b.c put `c` in that section.
  auto first = body_first ? in_body() : new_header();
  auto status = replace_text(std::move(first));
  if (status) return status;
  // A failed first try left the snapshot in place, so the builders can still read `p` and `text`.
  // If both tries fail, the first error is reported.
  if (auto second = replace_text(body_first ? new_header() : in_body())) return second;
  return status;
}

// Takes out the sections and key lines at or below the path. A header stays when its last key is
// removed.
util::Status Document::remove(const Path& path) {
  const auto& p = *parsed_;
  if (path.empty()) return util::fail("the root cannot be removed");
  const auto* target = p.find(path);
  // Removing something absent succeeds and changes nothing.
  if (!target) return {};

  // Is the target written inside an inline table?
  const toml::node* node = &p.root;
  bool in_inline = false;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    // `find` has already passed through these components, so they are known to be tables.
    node = node->as_table()->get(path[i]);
    if (node->as_table()->is_inline()) in_inline = true;
  }
  const auto& parent = *node->as_table();
  std::string text = p.text;

  if (in_inline) {
    auto it = parent.find(path.back());
    // Backs up over dotted components, so that all of `a.b = 1` goes and not just `b = 1`.
    std::size_t s = p.entry_start(p.offset(it->first.source().begin));
    std::size_t e = p.end_of(*target);
    std::size_t after = e;
    while (after < text.size() && blank(text[after])) ++after;
    // One comma must go with the entry. From `{ a = 1, b = 2 }`, removing a takes the comma after
    // it and leaves `{ b = 2 }`; removing b, the last entry, takes the one before it and leaves `{
    // a = 1 }`.
    if (after < text.size() && text[after] == ',') {
      e = after + 1;
      while (e < text.size() && blank(text[e])) ++e;
    } else {
      std::size_t before = s;
      while (before > 0 && blank(text[before - 1])) --before;
      if (before > 0 && text[before - 1] == ',') s = before - 1;
    }
    text.erase(s, e - s);
    return replace_text(std::move(text));
  }

  // Spans to delete: every header section at or below the path, and every
  // key line below it written in some table body.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (std::size_t i = 0; i < p.headers.size(); ++i) {
    const auto& h = p.headers[i];
    // The size test must come first, because `std::equal` reads `path.size()` components of the
    // header's path.
    if (h.path.size() >= path.size() && std::equal(path.begin(), path.end(), h.path.begin()))
      spans.emplace_back(h.start, p.body_end(h.body));
  }
  std::function<void(const toml::node&)> lines = [&](const toml::node& n) {
    auto* t = n.as_table();
    if (t && !t->is_inline()) {
      for (auto&& [k, child] : *t) lines(child);
      return;
    }
    if (auto* a = n.as_array(); a && a->is_array_of_tables()) {
      for (auto& e : *a) lines(e);
      return;
    }
    // Whole lines go, trailing comment included. The end offset is exclusive, so the last byte of
    // the value is used to find its line.
    spans.emplace_back(p.line_start(p.begin_of(n)), p.line_end(p.end_of(n) == 0 ? 0 : p.end_of(n) - 1));
  };
  lines(*target);
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<std::size_t, std::size_t>> merged;
  // Key lines under a removed header lie inside its section; without merging, the same bytes would
  // be erased twice.
  for (auto& s : spans) {
    if (!merged.empty() && s.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, s.second);
    else
      merged.push_back(s);
  }
  // Erasing from the back keeps the earlier offsets valid.
  for (auto it = merged.rbegin(); it != merged.rend(); ++it) text.erase(it->first, it->second - it->first);
  return replace_text(std::move(text));
}

}  // namespace toml_edit
