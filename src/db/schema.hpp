// app.db's schema: the tables of every subsystem, the additive column
// migrations of older files, and how a new file is built whole.
#pragma once
#include <cstdint>
#include <filesystem>

namespace SQLite { class Database; }

namespace db::schema {

// The schema and the migrations a file lacks, inside the caller's transaction.
// Safe on a file of any earlier version and on an up-to-date one. Throws the
// library's exception on failure.
void apply(SQLite::Database& conn);

// Builds a new file at `path` holding the schema with every migrated column
// written into its table's statement, in WAL mode: no journal and no syncs, so
// the caller syncs it and gives it its name. False (and the file is to be
// removed) when anything failed.
bool write_whole(const std::filesystem::path& path);

// The bytes of a file write_whole has just built, made by the build from this
// very schema with this very SQLite: `size` bytes, zero but for the pieces,
// whose bytes follow one another in `bytes`.
struct ImagePiece {
  std::uint32_t offset;
  std::uint32_t length;
};
struct Image {
  std::uint32_t size;
  const ImagePiece* pieces;
  std::uint32_t piece_count;
  const char* bytes;
};
extern const Image kNewFileImage;

}  // namespace db::schema
