# Unity builds: the library's and the tests' files instantiate the same Asio, coroutine (and in
# the tests GoogleTest) templates over and over, so compiling a handful of them as one
# translation unit costs a quarter (tests) to a half (library) of compiling them one by one.
#
# varnoke_unity_groups(TARGET <target> BATCH <n> SOURCES <files...> [APART <a> <b> ...])
#   Puts each source, in the order given, into the first group of fewer than <n> files that holds
#   none it must be kept apart from. APART takes pairs of paths relative to the current source
#   directory: two files whose file-local helpers or namespaces clash when compiled together.
#   A clash shows as "redefinition of" or "is ambiguous" in a unity file; add its pair here
#   (cmake/unity_clashes.py finds them all) or configure with -DVARNOKE_UNITY_BUILD=OFF.
option(VARNOKE_UNITY_BUILD "Compile the library and the tests in unity groups" ON)

function(varnoke_unity_groups)
  cmake_parse_arguments(PARSE_ARGV 0 U "" "TARGET;BATCH" "SOURCES;APART")
  if(NOT VARNOKE_UNITY_BUILD)
    return()
  endif()
  list(LENGTH U_APART n_apart)
  math(EXPR odd "${n_apart} % 2")
  if(odd)
    message(FATAL_ERROR "varnoke_unity_groups(${U_TARGET}): APART takes pairs of files")
  endif()
  # For each file, the files it must not share a group with.
  set(i 0)
  while(i LESS n_apart)
    math(EXPR j "${i} + 1")
    list(GET U_APART ${i} a)
    list(GET U_APART ${j} b)
    string(MAKE_C_IDENTIFIER "${a}" ka)
    string(MAKE_C_IDENTIFIER "${b}" kb)
    list(APPEND apart_${ka} "${b}")
    list(APPEND apart_${kb} "${a}")
    math(EXPR i "${i} + 2")
  endwhile()
  set(n_groups 0)
  foreach(src IN LISTS U_SOURCES)
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${src})
    string(MAKE_C_IDENTIFIER "${rel}" key)
    set(g 0)
    while(TRUE)
      if(g EQUAL n_groups)
        set(members_${g} "")
        math(EXPR n_groups "${n_groups} + 1")
      endif()
      list(LENGTH members_${g} size)
      set(fits FALSE)
      if(size LESS U_BATCH)
        set(fits TRUE)
        foreach(other IN LISTS apart_${key})
          if(other IN_LIST members_${g})
            set(fits FALSE)
          endif()
        endforeach()
      endif()
      if(fits)
        break()
      endif()
      math(EXPR g "${g} + 1")
    endwhile()
    list(APPEND members_${g} "${rel}")
    set_property(SOURCE ${src} TARGET_DIRECTORY ${U_TARGET} PROPERTY UNITY_GROUP "${U_TARGET}_${g}")
  endforeach()
  # Sources without a group (the test main, the build settings) are compiled on their own.
  set_target_properties(${U_TARGET} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # A template instantiated with a file-local type of an included file is not a fault here.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${U_TARGET} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
