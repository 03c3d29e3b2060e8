// A short text kept inside the object that holds it: a command's name, which
// every call carries from the thread that read it to the one that runs it.
// Names up to kInline bytes need no allocation, where a std::string holds 15
// in place and most command names are longer; a longer text (a name no
// command has) is kept on the heap, as a std::string would keep it.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace util {

class InlineText {
 public:
  static constexpr std::size_t kInline = 51;

  InlineText() noexcept { local_[0] = '\0'; }
  InlineText(std::string_view text) { set(text); }  // NOLINT: a name is given as text
  InlineText(const char* text) : InlineText(std::string_view(text)) {}
  InlineText(const std::string& text) : InlineText(std::string_view(text)) {}
  InlineText(const InlineText& other) { set(other.view()); }
  InlineText(InlineText&& other) noexcept { take(other); }
  InlineText& operator=(const InlineText& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  InlineText& operator=(InlineText&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  InlineText& operator=(std::string_view text) {
    assign(text);
    return *this;
  }
  InlineText& operator=(const char* text) { return *this = std::string_view(text); }
  InlineText& operator=(const std::string& text) { return *this = std::string_view(text); }
  ~InlineText() { release(); }

  void assign(std::string_view text) {
    // The text may lie in this object's own room: it is copied before that is let go.
    if (text.size() <= kInline && !heap_) {
      if (!text.empty()) std::memmove(local_, text.data(), text.size());
      local_[text.size()] = '\0';
      size_ = static_cast<std::uint32_t>(text.size());
      return;
    }
    InlineText fresh(text);
    *this = std::move(fresh);
  }

  const char* data() const noexcept { return heap_ ? heap_ : local_; }
  const char* c_str() const noexcept { return data(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept { return {data(), size_}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: read as text everywhere
  std::string str() const { return std::string(view()); }

  friend bool operator==(const InlineText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const InlineText& a, const InlineText& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const InlineText& a, const char* b) noexcept { return a.view() == std::string_view(b); }
  friend bool operator==(const InlineText& a, const std::string& b) noexcept { return a.view() == b; }

 private:
  void set(std::string_view text) {
    size_ = static_cast<std::uint32_t>(text.size());
    if (text.size() <= kInline) {
      if (!text.empty()) std::memcpy(local_, text.data(), text.size());
      local_[text.size()] = '\0';
      return;
    }
    heap_ = new char[text.size() + 1];
    std::memcpy(heap_, text.data(), text.size());
    heap_[text.size()] = '\0';
    local_[0] = '\0';
  }
  void take(InlineText& other) noexcept {
    heap_ = other.heap_;
    size_ = other.size_;
    if (!heap_) std::memcpy(local_, other.local_, sizeof local_);
    other.heap_ = nullptr;
    other.size_ = 0;
    other.local_[0] = '\0';
  }
  void release() noexcept {
    delete[] heap_;
    heap_ = nullptr;
  }

  char* heap_ = nullptr;
  std::uint32_t size_ = 0;
  char local_[kInline + 1];
};

}  // namespace util

template <>
struct fmt::formatter<util::InlineText> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const util::InlineText& text, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(text.view(), ctx);
  }
};
