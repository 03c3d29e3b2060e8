// A multipart/form-data body for http::Request, written with a random boundary
// that none of the parts contains.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct FormPart {
  std::string name;
  std::optional<std::string> file_name;  // no filename parameter when absent
  std::string content_type;              // no Content-Type line when empty
  std::string_view bytes;
};

struct FormBody {
  std::string content_type;  // "multipart/form-data; boundary=..."
  std::string body;
};

// Names and file names must be free of '"', CR and LF (the callers' own fixed
// texts); the parts go out in the order given.
FormBody multipart_form(const std::vector<FormPart>& parts);

}  // namespace http
