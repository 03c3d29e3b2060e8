/*
 * Builds a form body in one string: it draws a boundary, redraws while any part's bytes contain
 * it, then writes each part behind a delimiter line.
 */
#include "platform/http_form.hpp"

#include <random>

namespace http {

namespace {

std::string random_boundary() {
  static constexpr char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::random_device rd;
  // Both bounds are inclusive and sizeof counts the terminating NUL, so the top is 63 - 2 = 61,
  // the index of the last letter.
  std::uniform_int_distribution<int> pick(0, int(sizeof kChars) - 2);
  std::string out = "----orvane-form-";
  for (int i = 0; i < 32; ++i) out += kChars[pick(rd)];
  return out;
}

bool appears_in(const std::vector<FormPart>& parts, const std::string& boundary) {
  for (const auto& p : parts)
    if (p.bytes.find(boundary) != std::string_view::npos) return true;
  return false;
}

}  // namespace

FormBody multipart_form(const std::vector<FormPart>& parts) {
  std::string boundary = random_boundary();
  while (appears_in(parts, boundary)) boundary = random_boundary();
  FormBody out;
  out.content_type = "multipart/form-data; boundary=" + boundary;
  for (const auto& p : parts) {
    out.body += "--" + boundary + "\r\n";
    out.body += "Content-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.file_name) out.body += "; filename=\"" + *p.file_name + "\"";
    out.body += "\r\n";
    if (!p.content_type.empty()) out.body += "Content-Type: " + p.content_type + "\r\n";
    // The blank line ends the part's headers, so it is needed even without a Content-Type.
    out.body += "\r\n";
    out.body += p.bytes;
    out.body += "\r\n";
  }
  // The trailing "--" marks the end; with no parts this line is the whole body.
  out.body += "--" + boundary + "--\r\n";
  return out;
}

}  // namespace http
