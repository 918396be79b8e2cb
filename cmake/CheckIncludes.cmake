# Run as a script (cmake -DVELKA_LAYERS_SPEC=<spec> -P CheckIncludes.cmake) by the build of each
# target velka_check_layers sets up: every quoted include of a file in another directory must be
# of a directory the target declares (test files: *_test.cpp and *_test_util.h, may also include
# what its TEST_DEPS declare). Same-directory includes ("foo.h") and the generated embed header
# need no declaration. Fails with one line per undeclared include.

include("${VELKA_LAYERS_SPEC}")  # sets TARGET, FILES, ALLOWED, TEST_ALLOWED, SOURCE_DIR

set(errors "")
foreach(f ${FILES})
  if(NOT EXISTS "${f}")
    continue()  # removed since the last configuration; the re-run that follows checks again
  endif()
  file(RELATIVE_PATH rel "${SOURCE_DIR}" "${f}")
  get_filename_component(name "${f}" NAME)
  if(name MATCHES "_test\\.cpp$|_test_util\\.h$")
    set(allowed ${TEST_ALLOWED})
  else()
    set(allowed ${ALLOWED})
  endif()
  file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+/[^\"]+\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" header "${line}")
    get_filename_component(dir "${header}" DIRECTORY)
    if(dir STREQUAL "embed")
      continue()
    endif()
    list(FIND allowed "${dir}" found)
    if(found LESS 0)
      string(APPEND errors "  ${rel} includes ${header}, but ${TARGET} does not declare ${dir}\n")
    endif()
  endforeach()
endforeach()

if(errors)
  message(FATAL_ERROR "Includes of undeclared directories (declare them in the layer's CMakeLists.txt, "
                      "or move the code to the layer it belongs to):\n${errors}")
endif()
