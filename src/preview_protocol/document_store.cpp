/*
 * Keeps HTML documents in one map from random token to text, guarded by a mutex that each method
 * takes. A running byte total rises in create and falls in release by the same length, so both
 * limits are checked without walking the map. Readers get copies, which outlive a release.
 */
#include "preview_protocol/document_store.hpp"

#include "util/utf8.hpp"


namespace preview_protocol {

util::Result<std::string> DocumentStore::create(std::string html) {
  try {
    std::lock_guard lock(mutex_);
    // bytes_ stays at or below kMaxDocumentBytes, so this subtraction cannot wrap.
    if (documents_.size() >= kMaxDocuments || html.size() > kMaxDocumentBytes - bytes_)
      return util::fail("preview document capacity exceeded");
    std::string token = util::new_uuid();
    while (documents_.contains(token)) token = util::new_uuid();
    // Taken before the move below, which leaves html unspecified.
    const std::size_t length = html.size();
    documents_.emplace(token, std::move(html));
    bytes_ += length;
    return token;
  } catch (const std::exception&) {  // the lock or the insertion failed: nothing stored
    return util::fail("preview store unavailable");
  }
}

void DocumentStore::release(std::string_view token) {
  std::lock_guard lock(mutex_);
  if (auto it = documents_.find(token); it != documents_.end()) {
    bytes_ -= it->second.size();
    documents_.erase(it);
  }
}

std::optional<std::string> DocumentStore::read(std::string_view token) const {
  std::lock_guard lock(mutex_);
  auto it = documents_.find(token);
  if (it == documents_.end()) return std::nullopt;
  return it->second;
}

std::size_t DocumentStore::size() const {
  std::lock_guard lock(mutex_);
  return documents_.size();
}

DocumentStore& document_store() {
  static DocumentStore store;
  return store;
}

}  // namespace preview_protocol
