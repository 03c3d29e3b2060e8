# Unity batches. Compiling a small file costs seconds of template instantiation and
# code generation for the same JSON, fmt and container code every time; a batch pays
# that once for several files.
#
# A batch holds files of one folder only, taken in name order, so adding a file
# reshuffles only its own folder's batches and a warm ccache keeps the rest, and
# helper names need to differ only between files of one folder. The folders of
# ORVANE_UNITY_SHARED count as one with everything below them (the engine's agent
# folders: a dozen small folders, each in a namespace of its own). Files whose C headers leave names or macros
# at global scope that other code uses (libgit2's git_worktree type against the
# git_worktree namespace, Xlib's Status, Bool and None macros) are kept apart: the
# libgit2 users of a subsystem share batches among themselves, and Xlib users compile
# alone. Which file is which is read from its own includes when CMake configures, so
# run CMake again after adding or removing such an include.
option(ORVANE_UNITY "Compile sources in unity batches" ON)
set(ORVANE_UNITY_BATCH 8 CACHE STRING "Most files in one unity batch")
set(ORVANE_UNITY_SHARED src/engine/agents)

function(orvane_unity target)
  if(NOT ORVANE_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # A test fixture in an anonymous namespace is a base of its tests' classes: fine in
  # a file of its own, and still fine when the file is included into a batch.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  get_target_property(sources ${target} SOURCES)
  set(keys)
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    get_filename_component(abs ${src} ABSOLUTE)
    # generated files (the front end's assets may be megabytes of data) compile alone
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${abs} NORMALIZE generated)
    if(generated)
      continue()
    endif()
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    file(READ ${abs} text)
    if(text MATCHES "#include <X11/")
      continue()
    endif()
    get_filename_component(key ${rel} DIRECTORY)
    foreach(shared IN LISTS ORVANE_UNITY_SHARED)
      if(key MATCHES "^${shared}/")
        set(key ${shared})
      endif()
    endforeach()
    if(text MATCHES "#include <git2")
      string(APPEND key "+libgit2")
    endif()
    string(MAKE_C_IDENTIFIER "${key}" id)
    if(NOT DEFINED n_${id})
      set(n_${id} 0)
    endif()
    math(EXPR batch "${n_${id}} / ${ORVANE_UNITY_BATCH}")
    math(EXPR n_${id} "${n_${id}} + 1")
    set_property(SOURCE ${abs} PROPERTY UNITY_GROUP "${id}_${batch}")
  endforeach()
endfunction()
