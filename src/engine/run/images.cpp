/*
 * Turns image references into base64 payloads and engine messages, and stores pasted or picked
 * images in one folder. References are loaded through load_image_reference_bytes, which either
 * checks a data URL's payload or resolves a path and refuses it unless it lies in the workspace or
 * the pasted-images folder; load_image_reference adds the base64 step for the message builders.
 * Images to be stored, whether they arrive as base64 or as a file path, end in write_pasted_image.
 * attachment_prompt stands apart: it lists paths and loads nothing.
 */
#include "engine/run/images.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "files/guard.hpp"
#include "files/resolve_path.hpp"
#include "platform/file_read.hpp"
#include "util/ascii.hpp"
#include "util/base64.hpp"
#include "util/path_inside.hpp"
#include "util/strict_json.hpp"
#include "util/utf8.hpp"
#include "util/diag.hpp"

namespace engine::images {

namespace {

namespace fr = platform::file_read;
using util::strict_json::lossy_utf8;

// A path can hold bytes that are not UTF-8, so it is converted before it goes into a message or a
// prompt.
std::string display(const fs::path& p) { return lossy_utf8(p.string()); }

// ASCII white space by the White_Space property: tab to carriage return, space.
constexpr bool ascii_space(unsigned char b) { return (b >= 0x09 && b <= 0x0d) || b == 0x20; }

// Every Unicode white-space character removed; bytes that are not UTF-8 stay.
std::string strip_all_space(std::string_view text) {
  std::string out;
  // Removing characters never makes the text longer, so one buffer of the input's size is enough;
  // the last resize cuts it to what was written.
  out.resize(text.size());
  char* dst = out.data();
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const unsigned char byte = src[i];
    if (byte < 0x80) {
      if (!ascii_space(byte)) *dst++ = static_cast<char>(byte);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = util::decode_utf8(text, i, cp);
    // A byte that does not decode is kept, so it still reaches the base64 check instead of
    // vanishing, and the step of one byte keeps the loop moving.
    if (len == 0) {
      *dst++ = static_cast<char>(byte);
      ++i;
    } else {
      if (!util::is_unicode_space(cp)) dst = std::copy(text.data() + i, text.data() + i + len, dst);
      i += len;
    }
  }
  out.resize(static_cast<std::size_t>(dst - out.data()));
  return out;
}

// Characters, counting each undecodable byte as one.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t n = byte < 0x80 ? 1 : util::decode_utf8(text, i, cp);
    // A decode length of 0 must still advance, or the loop would never end.
    i += n == 0 ? 1 : n;
    ++count;
  }
  return count;
}

// "photo.PNG" gives "png"; a name without an extension gives an empty string, which
// accepted_extension refuses.
std::string extension_of(const fs::path& p) {
  auto ext = p.extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  return util::ascii_lower(ext);
}

// The image type its bytes say, by signature: the file's name is only a
// caller's word for it.
std::optional<std::string_view> sniffed_extension(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "png";
  if (bytes.starts_with("\xFF\xD8\xFF")) return "jpg";
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "gif";
  // RIFF is a container for other formats too, so the form name at bytes 8 to 11 must match as
  // well. The size is tested first because substr throws when it starts past the end.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "webp";
  return std::nullopt;
}

// An image file's bytes, at most 8 MiB of them, never waiting on a special
// file; `what` names it in the failures.
util::Result<std::string> read_image_file(const fs::path& path, const std::string& what,
                                          const std::function<std::size_t(std::uint64_t)>& capacity =
                                              [](std::uint64_t) { return std::size_t(0); }) {
  auto bytes = fr::read_capped(path, kMaxImageBytes, fr::Links::Refuse, capacity);
  if (bytes) return std::move(*bytes);
  const auto& e = bytes.error();
  // Read leaves the switch for the return below it, so a value is returned on that path too.
  switch (e.kind) {
    case fr::Error::Kind::TooLarge: return util::fail(what + " exceeds 8MB");
    case fr::Error::Kind::NotRegular: return util::fail(what + ": not a regular file");
    case fr::Error::Kind::Open: return util::fail(fmt::format("stat {}: {}", what, std::strerror(e.error)));
    case fr::Error::Kind::Read: break;
  }
  return util::fail(fmt::format("read {}: {}", what, std::strerror(e.error)));
}

util::Result<LoadedImage> load_data_url(const std::string& url) {
  // The caller has already matched "data:", and these are the five characters dropped here.
  std::string_view rest = std::string_view(url).substr(5);
  const auto comma = rest.find(',');
  if (comma == std::string_view::npos) return util::fail("malformed data url");
  std::string_view header = rest.substr(0, comma);
  LoadedImage image;
  constexpr std::string_view kBase64 = ";base64";
  // "data:image/gif;base64,R0lG" gives "image/gif". A header without the suffix gives "image/png"
  // whatever type it names, and its payload must still be valid base64.
  image.media_type = header.ends_with(kBase64) ? std::string(header.substr(0, header.size() - kBase64.size()))
                                               : std::string("image/png");
  image.data = strip_all_space(rest.substr(comma + 1));
  if (image.data.empty()) return util::fail("empty data url payload");
  // Characters never outnumber bytes, so the slower count runs only when the byte size is already
  // over the limit.
  if (image.data.size() > kMaxBase64Chars && char_count(image.data) > kMaxBase64Chars)
    return util::fail("image data url exceeds 8MB");
  if (!util::base64_valid(image.data)) return util::fail("invalid base64 payload");
  return image;
}


// nlohmann's dump throws on a string that is not valid UTF-8, which a prompt could carry; here
// that becomes an ordinary failure.
util::Result<std::string> dump(const nlohmann::ordered_json& value) {
  try {
    return value.dump();
  } catch (const std::exception& e) {
    return util::fail(e.what());
  }
}

}  // namespace

std::string attachment_prompt(std::string_view prompt, const std::vector<std::string>& references,
                              const fs::path& workspace, std::string_view marker, std::string_view instruction) {
  std::vector<fs::path> files;
  // Blank references and data URLs have no path and drop out, so a prompt with only those comes
  // back unchanged.
  for (auto& r : references)
    if (auto p = image_path_from_reference(r, workspace)) files.push_back(std::move(*p));
  std::string out(prompt);
  if (files.empty()) return out;
  out += marker;
  out += "The user attached the following image file(s). ";
  out += instruction;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto text = display(files[i]);
    out += fmt::format("{}. {}\n<image path=\"{}\"></image>\n", i + 1, text, text);
  }
  return out;
}

fs::path pasted_images_dir() { return paths::pasted_images_dir(); }

void clear_pasted_images() {
  std::error_code ec;
  // With an error_code a folder that cannot be opened, such as one not created yet, ends the call
  // quietly instead of throwing.
  fs::directory_iterator it(pasted_images_dir(), ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Files only: unlink(2) leaves a folder standing, as the folder's rule says.
    ::unlink(it->path().c_str());
  }
}

bool accepted_extension(std::string_view ext) {
  return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "webp";
}

std::string_view media_type_for_extension(std::string_view ext) {
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  // accepted_extension has no "svg", so this type serves references to existing files, not pasted
  // or imported ones.
  if (ext == "svg") return "image/svg+xml";
  return "image/png";
}

std::optional<fs::path> image_path_from_reference(std::string_view reference, const fs::path& workspace) {
  std::string_view text = reference;
  // Kept in a named local because text is a view into it from here on; a temporary would leave
  // that view dangling.
  const auto trimmed = util::trim_unicode_space(text);
  text = trimmed;
  if (text.empty() || text.starts_with("data:")) return std::nullopt;
  while (text.starts_with("file://")) text.remove_prefix(7);
  if (text.starts_with('/')) return fs::path(std::string(text));
  return workspace / std::string(text);
}

util::Result<LoadedImage> load_image_reference(std::string_view reference, const fs::path& workspace) {
  auto image = TRY(load_image_reference_bytes(reference, workspace));
  // A data URL's payload is base64 already, and encoding it again would corrupt the image.
  if (image.encoded) return LoadedImage{std::move(image.media_type), std::move(image.data)};
  return LoadedImage{std::move(image.media_type), util::base64_encode(image.data)};
}

util::Result<ImageBytes> load_image_reference_bytes(std::string_view reference, const fs::path& workspace) {
  const auto trimmed = util::trim_unicode_space(reference);
  if (trimmed.empty()) return util::fail("empty image reference");
  if (trimmed.starts_with("data:")) {
    auto image = TRY(load_data_url(trimmed));
    return ImageBytes{std::move(image.media_type), std::move(image.data), true};
  }
  const auto path = image_path_from_reference(trimmed, workspace);
  if (!path) return util::fail("empty image reference");
  const auto resolved = TRY(files::resolve_path(*path));
  bool inside = false;
  // Both paths go through resolve_path so that they are compared in the same form. A workspace
  // that does not resolve simply fails to match, and the pasted-images folder is still tried.
  if (auto ws = files::resolve_path(workspace); ws && util::path_inside(resolved, *ws)) inside = true;
  if (!inside)
    if (auto pasted = files::resolve_path(pasted_images_dir()); pasted && util::path_inside(resolved, *pasted)) inside = true;
  if (!inside) return util::fail("image is outside the workspace and pasted-images sandbox: " + display(*path));
  // Room for the bytes' base64 and the request around them, which the
  // caller may then build in this one buffer.
  auto room = [](std::uint64_t size) { return util::base64_encoded_size(size) + kImageRequestRoom; };
  // For a file of 3,000,000 bytes room returns 4,000,000 + 65,536 = 4,065,536.
  auto bytes = TRY(read_image_file(resolved, "image " + display(resolved), room));
  // The type follows the extension of the resolved path, not the bytes, unlike in
  // import_attachment.
  return ImageBytes{std::string(media_type_for_extension(extension_of(resolved))), std::move(bytes), false};
}

util::Result<std::string> user_content_blocks(std::string_view prompt, const std::vector<std::string>& references,
                                              const fs::path& workspace) {
  auto content = nlohmann::ordered_json::array();
  // A blank reference fails the whole message here, whereas read_image_attachment skips it. Images
  // come before the text.
  for (auto& r : references) {
    auto image = TRY(load_image_reference(r, workspace));
    nlohmann::ordered_json source = {{"type", "base64"}, {"media_type", image.media_type}, {"data", std::move(image.data)}};
    content.push_back(nlohmann::ordered_json{{"type", "image"}, {"source", std::move(source)}});
  }
  // Trimming serves only the blank test; the prompt itself is sent with its white space.
  if (!util::trim_unicode_space(prompt).empty())
    content.push_back(nlohmann::ordered_json{{"type", "text"}, {"text", std::string(prompt)}});
  nlohmann::ordered_json message = {{"role", "user"}, {"content", std::move(content)}};
  return dump(nlohmann::ordered_json{{"type", "user"}, {"message", std::move(message)}});
}

util::Result<std::optional<std::string>> read_image_attachment(std::string_view prompt,
                                                               const std::vector<std::string>& references,
                                                               const fs::path& workspace) {
  bool any = false;
  for (auto& r : references) any = any || !util::trim_unicode_space(r).empty();
  // An empty optional means nothing was attached, which callers can tell apart from a failure to
  // load.
  if (!any) return std::optional<std::string>();
  auto parts = nlohmann::ordered_json::array();
  if (!util::trim_unicode_space(prompt).empty())
    parts.push_back(nlohmann::ordered_json{{"type", "text"}, {"text", std::string(prompt)}});
  for (auto& r : references) {
    if (util::trim_unicode_space(r).empty()) continue;
    auto image = TRY(load_image_reference(r, workspace));
    parts.push_back(nlohmann::ordered_json{{"type", "image"}, {"mimeType", image.media_type}, {"data", std::move(image.data)}});
  }
  // The first part is an image only when the prompt was blank; a fixed request then goes in front,
  // so the array always opens with text.
  if (parts.empty() || parts.front()["type"] != "text")
    parts.insert(parts.begin(), nlohmann::ordered_json{{"type", "text"}, {"text", "Please analyze the attached image(s)."}});
  return std::optional<std::string>(TRY(dump(parts)));
}

util::Result<std::string> save_pasted_image(std::string_view base64, std::string_view extension) {
  const auto ext = util::ascii_lower(util::trim_unicode_space(extension));
  // The extension becomes part of the file name, so only one from the fixed list may pass.
  if (!accepted_extension(ext)) return util::fail("unsupported image extension: " + ext);
  const auto cleaned = strip_all_space(base64);
  // A coarse limit that spares decoding a huge text. 11,184,816 characters can still hold
  // 8,388,612 bytes, four over the limit, and write_pasted_image refuses those by the exact size.
  if (cleaned.size() > kMaxBase64Chars && char_count(cleaned) > kMaxBase64Chars)
    return util::fail("pasted image exceeds 8MB");
  auto bytes = util::base64_decode(cleaned);
  if (!bytes) return util::fail("invalid base64 payload");
  return write_pasted_image(*bytes, ext);
}

// The extension goes into the name as it stands: save_pasted_image passes one it has checked,
// import_attachment one derived from the bytes.
util::Result<std::string> write_pasted_image(std::string_view bytes, std::string_view extension) {
  if (bytes.empty()) return util::fail("empty image payload");
  if (bytes.size() > kMaxImageBytes) return util::fail("pasted image exceeds 8MB");
  const auto dir = pasted_images_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return util::fail("create pasted image dir: " + ec.message());
  const auto path = dir / fmt::format("paste-{}.{}", util::new_uuid(), extension);
  // A fresh name: nothing that stands in the folder is written through or over.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return util::fail(std::string("write pasted image: ") + std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than offered, so done moves by what was written and the next
    // round sends the rest; an interrupted call is simply repeated.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return util::fail(std::string("write pasted image: ") + std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // close can report a write error that came late, so the path is returned only after it succeeds.
  if (::close(fd) != 0) return util::fail(std::string("write pasted image: ") + std::strerror(errno));
  return display(path);
}

util::Result<std::string> import_attachment(std::string_view text, const std::vector<fs::path>& roots) {
  const auto shown = lossy_utf8(text);
  // Only a file under the roots, judged where its links lead; the copy lands
  // in the pasted-images folder, which read_file serves.
  const auto path = TRY(files::confine_path(text, roots));
  const auto bytes = TRY(read_image_file(path, shown));
  if (bytes.empty()) return util::fail("empty image payload");
  const auto type = sniffed_extension(bytes);
  if (!type) return util::fail(shown + ": not an image");
  // The name's extension is ignored from here on: PNG bytes in "a.jpg" are stored as a .png file.
  return write_pasted_image(bytes, *type);
}

std::vector<std::string> import_attachments(const std::vector<std::string>& paths, const std::vector<fs::path>& roots) {
  std::vector<std::string> stored;
  for (auto& raw : paths) {
    const auto text = util::trim_unicode_space(raw);
    // A cheap filter on the name, before any file is opened; import_attachment then judges the
    // bytes.
    if (!accepted_extension(extension_of(fs::path(text)))) {
      diag::warn(diag::Component::images, "import skipped (bad extension): {}", lossy_utf8(text));
      continue;
    }
    // One failure does not stop the rest, so the result can be shorter than paths and positions in
    // the two need not match.
    auto copy = import_attachment(text, roots);
    if (copy) {
      stored.push_back(std::move(*copy));
    } else {
      diag::warn(diag::Component::images, "import skipped: {}", copy.error());
    }
  }
  return stored;
}

}  // namespace engine::images
