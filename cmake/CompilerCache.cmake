# Compiles through ccache when it is installed (scripts/packages.txt has it),
# so that a second build tree, or a clean clone in another folder on the same
# machine, takes unchanged units from the cache. Paths below the source tree
# enter the hash relative to it (CCACHE_BASEDIR) and the working directory
# does not (CCACHE_NOHASHDIR): two checkouts at different places share their
# entries. A cold or missing cache only costs the time of a normal build.
# Off with -DLUMORA_CCACHE=OFF, or when a launcher is already configured.
option(LUMORA_CCACHE "Compile through ccache when it is installed" ON)
if(LUMORA_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(LUMORA_CCACHE_PROGRAM ccache)
  if(LUMORA_CCACHE_PROGRAM)
    # The CI, ASan+UBSan and fuzz trees together take several gigabytes.
    set(_lumora_ccache_env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=true)
    if(NOT DEFINED ENV{CCACHE_MAXSIZE})
      list(APPEND _lumora_ccache_env CCACHE_MAXSIZE=20G)
    endif()
    set(CMAKE_C_COMPILER_LAUNCHER "${CMAKE_COMMAND};-E;env;${_lumora_ccache_env};${LUMORA_CCACHE_PROGRAM}")
    set(CMAKE_CXX_COMPILER_LAUNCHER "${CMAKE_C_COMPILER_LAUNCHER}")
  endif()
endif()
