// Reading files through a mapping that another program may shorten meanwhile.
#pragma once

namespace platform::mapped_read {

// While one lives on a thread, a read there of a mapped file's pages past the
// file's end (it was shortened after it was mapped, as an editor saving in
// place does) reads zeros instead of ending the process with SIGBUS. The
// reader's result for that file is then as wrong as the moment it read it,
// and the next read sees the file as it is. Nests; any other SIGBUS goes to
// the handler there was before.
class Guard {
 public:
  Guard();
  Guard(Guard&&) = delete;  // and with it every copy: each one counts once
  ~Guard();
};

}  // namespace platform::mapped_read
