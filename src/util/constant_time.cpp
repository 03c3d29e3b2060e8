#include "util/constant_time.hpp"

namespace util {

bool same_bytes_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    // Keeps the compiler from ending the loop at the first difference.
    asm volatile("" : "+r"(differ));
  }
  return differ == 0;
}

}  // namespace util
