# Unity builds for the CI presets (LUMORA_UNITY_BUILD): the sources of each
# target are compiled in batches of up to LUMORA_UNITY_BATCH_SIZE, one unit
# per batch, so that the heavy headers they share (Asio, Beast, json, the App
# and its fixtures) are parsed and instantiated once per batch instead of
# once per source. Measured on the CI tree: about 40 % less compile time for
# the targets of several sources.
#
# The batches are written here rather than by CMake's UNITY_BUILD, whose
# units name their sources by absolute path: these name them relative to the
# unit (the build tree lies inside the checkout), so that a clone in another
# folder hashes them alike and takes them from the compiler cache.
#
# Only sources of this checkout without options of their own join a batch;
# generated ones, and those listed in cmake/unity_skip.txt, are compiled on
# their own. A source belongs in that list when it does not compile beside
# the others of its batch (a name of its anonymous namespace also used by
# another source, a class of its own holding a local type; such a clash
# shows as a compile error in a <target>_unity/unity_<n>.cpp unit of the CI
# build), and when a fuzz target compiles it too (a fuzz target that links
# its library would otherwise get it twice, from the batch's object).
option(LUMORA_UNITY_BUILD "Compile each target's sources in unity batches" OFF)
set(LUMORA_UNITY_BATCH_SIZE 16 CACHE STRING "Sources per unity batch")

function(_lumora_unity_skips out)
  file(STRINGS "${PROJECT_SOURCE_DIR}/cmake/unity_skip.txt" lines)
  set(skips)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" path "${line}")
    string(STRIP "${path}" path)
    if(NOT path STREQUAL "")
      if(NOT EXISTS "${PROJECT_SOURCE_DIR}/${path}")
        message(FATAL_ERROR "cmake/unity_skip.txt: ${path} does not exist")
      endif()
      list(APPEND skips "${PROJECT_SOURCE_DIR}/${path}")
    endif()
  endforeach()
  set(${out} "${skips}" PARENT_SCOPE)
endfunction()

# Batches the sources of every library and program under `dir`
# (recursively), except the fuzz targets.
function(lumora_apply_unity dir)
  if(NOT LUMORA_UNITY_BUILD)
    return()
  endif()
  if(NOT DEFINED LUMORA_UNITY_SKIPS)
    _lumora_unity_skips(LUMORA_UNITY_SKIPS)
  endif()
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" OR target MATCHES "^(lumora_)?fuzz_")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(binary_dir ${target} BINARY_DIR)
    set(kept)
    set(batched)
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${dir}" OUTPUT_VARIABLE path)
      get_source_file_property(options "${path}" DIRECTORY "${dir}" COMPILE_OPTIONS)
      get_source_file_property(definitions "${path}" DIRECTORY "${dir}" COMPILE_DEFINITIONS)
      get_source_file_property(generated "${path}" DIRECTORY "${dir}" GENERATED)
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${path}" NORMALIZE in_source)
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${path}" NORMALIZE in_binary)
      if(source MATCHES "\\.cpp$" AND NOT source MATCHES "\\$<" AND in_source AND NOT in_binary
         AND NOT options AND NOT definitions AND NOT generated AND NOT path IN_LIST LUMORA_UNITY_SKIPS)
        list(APPEND batched "${path}")
      else()
        list(APPEND kept "${source}")
      endif()
    endforeach()
    list(LENGTH batched count)
    if(count LESS 2)
      continue()
    endif()
    set(unity_dir "${binary_dir}/${target}_unity")
    set(index 0)
    set(in_batch 0)
    set(content "")
    foreach(path IN LISTS batched)
      file(RELATIVE_PATH rel "${unity_dir}" "${path}")
      string(APPEND content "#include \"${rel}\"\n")
      math(EXPR in_batch "${in_batch} + 1")
      if(in_batch EQUAL LUMORA_UNITY_BATCH_SIZE)
        file(CONFIGURE OUTPUT "${unity_dir}/unity_${index}.cpp" CONTENT "${content}")
        list(APPEND kept "${unity_dir}/unity_${index}.cpp")
        math(EXPR index "${index} + 1")
        set(in_batch 0)
        set(content "")
      endif()
    endforeach()
    if(in_batch GREATER 0)
      file(CONFIGURE OUTPUT "${unity_dir}/unity_${index}.cpp" CONTENT "${content}")
      list(APPEND kept "${unity_dir}/unity_${index}.cpp")
    endif()
    set_property(TARGET ${target} PROPERTY SOURCES "${kept}")
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    lumora_apply_unity("${subdir}")
  endforeach()
endfunction()
