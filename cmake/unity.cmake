# Unity batches. Compiling a file costs seconds before its own code starts: parsing
# the JSON, fmt and standard headers and instantiating the same templates again. In
# a batch that is paid once for many files, so a cold build on two cores is mostly
# the number of batches times that cost; fewer, larger batches pay most.
#
# Folders are packed whole, in path order, into batches of at most ORVANE_UNITY_BATCH
# files; a folder larger than that is cut into equal parts. Adding a file therefore
# changes its own folder's batch (and only rarely moves a neighbour), so a warm ccache
# keeps the rest. Since neighbouring folders share a batch, names at file scope
# (anonymous namespaces included) must differ between the files of one target, and
# a file must not leave a `using namespace` or a macro behind for the next one.
#
# Files whose C headers leave names or macros at global scope that other code uses
# (libgit2's git_worktree type against the git_worktree namespace, Xlib's Status, Bool
# and None macros) are kept apart: the libgit2 users of a folder share batches among
# themselves, and Xlib users compile alone. Which file is which is read from its own
# includes when CMake configures, so run CMake again after adding or removing such an
# include.
option(ORVANE_UNITY "Compile sources in unity batches" ON)
set(ORVANE_UNITY_BATCH 32 CACHE STRING "Most files in one unity batch")

# Packs the folders of one stream (a list of "folder|file" entries in path order)
# and sets each file's batch name to <prefix>_<n>.
function(_orvane_unity_pack prefix entries)
  set(folders)
  foreach(e IN LISTS entries)
    string(REPLACE "|" ";" parts "${e}")
    list(GET parts 0 folder)
    string(MAKE_C_IDENTIFIER "${folder}" fid)
    if(NOT DEFINED files_${fid})
      list(APPEND folders ${folder})
      set(files_${fid})
    endif()
    list(GET parts 1 file)
    list(APPEND files_${fid} ${file})
  endforeach()
  set(batch 0)
  set(in_batch 0)
  foreach(folder IN LISTS folders)
    string(MAKE_C_IDENTIFIER "${folder}" fid)
    list(LENGTH files_${fid} n)
    if(n GREATER ORVANE_UNITY_BATCH)
      # a large folder gets batches of its own, of nearly equal size
      if(in_batch GREATER 0)
        math(EXPR batch "${batch} + 1")
        set(in_batch 0)
      endif()
      math(EXPR parts "(${n} + ${ORVANE_UNITY_BATCH} - 1) / ${ORVANE_UNITY_BATCH}")
      set(i 0)
      foreach(file IN LISTS files_${fid})
        math(EXPR part "${i} * ${parts} / ${n}")
        math(EXPR b "${batch} + ${part}")
        set_property(SOURCE ${file} PROPERTY UNITY_GROUP "${prefix}_${b}")
        math(EXPR i "${i} + 1")
      endforeach()
      math(EXPR batch "${batch} + ${parts}")
      continue()
    endif()
    math(EXPR would "${in_batch} + ${n}")
    if(would GREATER ORVANE_UNITY_BATCH)
      math(EXPR batch "${batch} + 1")
      set(in_batch 0)
    endif()
    foreach(file IN LISTS files_${fid})
      set_property(SOURCE ${file} PROPERTY UNITY_GROUP "${prefix}_${batch}")
    endforeach()
    math(EXPR in_batch "${in_batch} + ${n}")
  endforeach()
endfunction()

function(orvane_unity target)
  if(NOT ORVANE_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # A test fixture in an anonymous namespace is a base of its tests' classes: fine in
  # a file of its own, and still fine when the file is included into a batch.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  get_target_property(sources ${target} SOURCES)
  set(abs_sources)
  foreach(src IN LISTS sources)
    if(src MATCHES "\\.cpp$")
      get_filename_component(abs ${src} ABSOLUTE)
      list(APPEND abs_sources ${abs})
    endif()
  endforeach()
  list(SORT abs_sources)
  set(plain)
  set(git_streams)
  foreach(abs IN LISTS abs_sources)
    # generated files (the front end's assets may be megabytes of data) compile alone
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${abs} NORMALIZE generated)
    if(generated)
      continue()
    endif()
    file(READ ${abs} text)
    if(text MATCHES "#include <X11/")
      continue()
    endif()
    get_filename_component(folder ${abs} DIRECTORY)
    if(text MATCHES "#include <git2")
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${folder})
      string(MAKE_C_IDENTIFIER "${rel}" gid)
      if(NOT DEFINED git_${gid})
        list(APPEND git_streams ${gid})
        set(git_${gid})
      endif()
      list(APPEND git_${gid} "${folder}|${abs}")
    else()
      list(APPEND plain "${folder}|${abs}")
    endif()
  endforeach()
  string(MAKE_C_IDENTIFIER "${target}" tid)
  _orvane_unity_pack(${tid} "${plain}")
  foreach(gid IN LISTS git_streams)
    _orvane_unity_pack(${gid}_libgit2 "${git_${gid}}")
  endforeach()
endfunction()
