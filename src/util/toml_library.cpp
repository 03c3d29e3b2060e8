// The TOML library's compiled half, built into the program instead of loaded
// from its shared library at every start. This file compiles alone: the
// switch below must come before the library's header is first read.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
