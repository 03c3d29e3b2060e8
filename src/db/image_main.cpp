// The build's maker of a new app.db's bytes: builds the file with the schema's
// own statements and this SQLite, and writes it out as a C++ source of the
// library (db::schema::kNewFileImage). Usage: orvane-db-image OUTPUT.cpp SCRATCH
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "db/schema.hpp"
#include "util/diag.hpp"

namespace {

void remove_files(const std::string& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
}

// Runs of bytes that are not zero; gaps shorter than a few bytes stay inside a
// run, where they cost less than a piece of their own.
std::vector<db::schema::ImagePiece> pieces_of(const std::string& bytes) {
  constexpr std::size_t kGap = 16;
  std::vector<db::schema::ImagePiece> out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (bytes[i] == 0) {
      ++i;
      continue;
    }
    std::size_t end = i + 1, zeros = 0;
    for (std::size_t j = end; j < bytes.size() && zeros < kGap; ++j) {
      if (bytes[j] == 0) {
        ++zeros;
      } else {
        zeros = 0;
        end = j + 1;
      }
    }
    out.push_back({std::uint32_t(i), std::uint32_t(end - i)});
    i = end;
  }
  return out;
}

// A string literal's text: printable characters as they are, the rest as
// three-digit octal escapes, which no following character can lengthen.
void append_literal(std::string& out, std::string_view bytes) {
  std::size_t line = 0;
  out += "    \"";
  for (unsigned char c : bytes) {
    if (line >= 100) {
      out += "\"\n    \"";
      line = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += char(c);
      line += 1;
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", unsigned(c));
      out += esc;
      line += 4;
    }
  }
  out += "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    diag::error(diag::Component::db_image, "usage: {} OUTPUT.cpp SCRATCH", argv[0]);
    return 2;
  }
  const std::string output = argv[1], scratch = argv[2];
  remove_files(scratch);
  if (!db::schema::write_whole(scratch)) {
    diag::error(diag::Component::db_image, "orvane-db-image: building {} failed", scratch);
    remove_files(scratch);
    return 1;
  }
  std::string bytes;
  {
    std::ifstream in(scratch, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  remove_files(scratch);
  if (bytes.empty()) {
    diag::error(diag::Component::db_image, "orvane-db-image: {} came out empty", scratch);
    return 1;
  }
  auto pieces = pieces_of(bytes);
  std::string text =
      "// Made by orvane-db-image from src/db/schema.cpp: the bytes of a new app.db.\n"
      "#include \"db/schema.hpp\"\n\nnamespace db::schema {\nnamespace {\nconstexpr ImagePiece kPieces[] = {\n";
  std::string joined;
  for (const auto& p : pieces) {
    text += "    {" + std::to_string(p.offset) + ", " + std::to_string(p.length) + "},\n";
    joined.append(bytes, p.offset, p.length);
  }
  text += "};\nconstexpr char kBytes[] =\n";
  append_literal(text, joined);
  text += ";\n}  // namespace\nextern const Image kNewFileImage = {" + std::to_string(bytes.size()) + ", kPieces, " +
          std::to_string(pieces.size()) + ", kBytes};\n}  // namespace db::schema\n";
  // Left alone when unchanged, so that nothing compiled from it is built again.
  {
    std::ifstream in(output, std::ios::binary);
    std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (old == text) return 0;
  }
  const std::string temporary = output + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      diag::error(diag::Component::db_image, "orvane-db-image: writing {} failed", temporary);
      return 1;
    }
  }
  if (std::rename(temporary.c_str(), output.c_str()) != 0) {
    diag::error(diag::Component::db_image, "orvane-db-image: naming {} failed", output);
    return 1;
  }
  return 0;
}
