# The layering check: a file may include only the project headers of its own
# target and of the targets it links (directly, or through their PUBLIC and
# INTERFACE links; a PRIVATE link of a library stays its own). Every include
# is written from the repository root, so the compiler alone would find any
# header; the check is what makes a missing link dependency fail the build.
#
# A project header belongs to the one target that lists it among its
# sources; a header listed by none fails the check as soon as it is
# included. Generated headers (the metrics messages, the version header)
# belong to the target that lists them, named from the build tree's root.
#
# quorle_check_layers() runs at the end of the top-level CMakeLists.txt, when
# every target exists: it writes what each target may include to
# layers-manifest.cmake in the build tree, and adds the target quorle_layers
# (cmake/check_layers.cmake over that manifest), which every compiled target
# depends on. It reruns whenever a scanned file changes; it takes well under
# a second.

# Adds to `out` the project targets `target` passes on to whoever links it:
# its INTERFACE_LINK_LIBRARIES, transitively, without $<LINK_ONLY:...> (a
# static library's private links).
function(_quorle_layers_passed target projectTargets out)
  set(result)
  set(queue ${target})
  set(seen)
  while(queue)
    list(POP_FRONT queue t)
    get_target_property(links ${t} INTERFACE_LINK_LIBRARIES)
    if(NOT links)
      continue()
    endif()
    foreach(l IN LISTS links)
      if(l MATCHES "^\\$<" OR NOT l IN_LIST projectTargets OR l IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${l})
      list(APPEND result ${l})
      list(APPEND queue ${l})
    endforeach()
  endwhile()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(quorle_check_layers)
  # Every target of the tree.
  set(dirs ${CMAKE_SOURCE_DIR})
  set(all)
  while(dirs)
    list(POP_FRONT dirs d)
    get_property(ts DIRECTORY ${d} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(subs DIRECTORY ${d} PROPERTY SUBDIRECTORIES)
    list(APPEND all ${ts})
    list(APPEND dirs ${subs})
  endwhile()
  set(targets)
  foreach(t IN LISTS all)
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|INTERFACE_LIBRARY|EXECUTABLE)$")
      list(APPEND targets ${t})
    endif()
  endforeach()

  set(manifest "# Written by cmake/QuorleLayers.cmake at configure time.\n")
  string(APPEND manifest "set(QL_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")\n")
  string(APPEND manifest "set(QL_TARGETS ${targets})\n")
  set(scanned)
  foreach(t IN LISTS targets)
    get_target_property(srcs ${t} SOURCES)
    get_target_property(srcdir ${t} SOURCE_DIR)
    set(files)
    if(srcs)
      foreach(f IN LISTS srcs)
        if(f MATCHES "^\\$<")
          continue()
        endif()
        cmake_path(ABSOLUTE_PATH f BASE_DIRECTORY ${srcdir} NORMALIZE)
        cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${f}" NORMALIZE generated)
        if(generated)
          cmake_path(RELATIVE_PATH f BASE_DIRECTORY ${CMAKE_BINARY_DIR} OUTPUT_VARIABLE key)
        else()
          cmake_path(RELATIVE_PATH f BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE key)
          # Generated files include nothing of ours that is not listed;
          # they are owners only, and may not exist yet when the check runs.
          list(APPEND files ${key})
          list(APPEND scanned ${f})
        endif()
        if(key MATCHES "\\.(h|hpp)$")
          if(DEFINED _ql_owner_${key})
            message(FATAL_ERROR "${key} is listed by both ${_ql_owner_${key}} and ${t}: a header belongs to one target")
          endif()
          set(_ql_owner_${key} ${t})
          string(APPEND manifest "set(\"QL_OWNER_${key}\" ${t})\n")
        endif()
      endforeach()
    endif()
    # What the target's own files may include: its own headers, the targets
    # it links (private links included: they are its own) and what those
    # pass on.
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${t} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(direct ${t} LINK_LIBRARIES)
    endif()
    set(allowed ${t})
    if(direct)
      foreach(l IN LISTS direct)
        if(l MATCHES "^\\$<LINK_ONLY:(.*)>$")
          set(l ${CMAKE_MATCH_1})
        endif()
        if(NOT l IN_LIST targets)
          continue()
        endif()
        _quorle_layers_passed(${l} "${targets}" passed)
        list(APPEND allowed ${l} ${passed})
      endforeach()
    endif()
    list(REMOVE_DUPLICATES allowed)
    string(APPEND manifest "set(\"QL_FILES_${t}\" ${files})\n")
    string(APPEND manifest "set(\"QL_ALLOWED_${t}\" ${allowed})\n")
  endforeach()

  # Rewritten only when it changes, so that a configure alone reruns nothing.
  file(WRITE ${CMAKE_BINARY_DIR}/layers-manifest.cmake.new "${manifest}")
  configure_file(${CMAKE_BINARY_DIR}/layers-manifest.cmake.new ${CMAKE_BINARY_DIR}/layers-manifest.cmake COPYONLY)

  list(REMOVE_DUPLICATES scanned)
  set(stamp ${CMAKE_BINARY_DIR}/layers.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${CMAKE_BINARY_DIR}/layers-manifest.cmake
            -P ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${CMAKE_BINARY_DIR}/layers-manifest.cmake ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake ${scanned}
    COMMENT "Checking that every file includes only headers of targets it links"
    VERBATIM)
  add_custom_target(quorle_layers ALL DEPENDS ${stamp})
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      add_dependencies(${t} quorle_layers)
    endif()
  endforeach()
endfunction()
