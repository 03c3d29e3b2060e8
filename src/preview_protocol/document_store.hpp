// HTML artifacts the front end hands over for its sandboxed preview frame. The
// frame loads /__artifact/<token> of the preview scheme, which reads from here.
// Memory only: empty at every start.
#pragma once
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace preview_protocol {

inline constexpr std::size_t kMaxDocuments = 64;
inline constexpr std::size_t kMaxDocumentBytes = 33'554'432;  // all documents together

class DocumentStore {
 public:
  // A fresh random token for the document, or "preview document capacity
  // exceeded" when it would pass the count or byte limit (nothing is stored then).
  util::Result<std::string> create(std::string html);
  // Unknown or already released tokens are ignored.
  void release(std::string_view token);
  // A copy of the document, as often as asked, until it is released.
  std::optional<std::string> read(std::string_view token) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> documents_;
  std::size_t bytes_ = 0;  // sum of the stored documents' lengths
};

// The process-wide store, created on first use.
DocumentStore& document_store();

}  // namespace preview_protocol
