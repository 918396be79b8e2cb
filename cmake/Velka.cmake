include(${CMAKE_CURRENT_LIST_DIR}/Embed.cmake)
set(VELKA_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# The layers, lowest first: a directory may depend on its own layer and the ones below, never on
# one above. "proto" is the generated agent schema, below everything.
set(VELKA_LAYERS proto shared kubernetes proxy)

# What every library and program of the project compiles with: includes are written from the
# source root ("shared/base/error.h") and the generated root ("proto/agent.pb.h").
add_library(velka_build INTERFACE)
target_include_directories(velka_build INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)

function(_velka_rank dir out)
  string(REGEX MATCH "^[^/]+" top "${dir}")
  list(FIND VELKA_LAYERS "${top}" rank)
  if(rank LESS 0)
    message(FATAL_ERROR "${dir}: not under a layer (${VELKA_LAYERS})")
  endif()
  set(${out} ${rank} PARENT_SCOPE)
endfunction()

function(_velka_is_dir item out)
  if(item MATCHES "^(proto|shared|kubernetes|proxy)(/|$)")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

function(_velka_is_testing dir out)
  if(dir MATCHES "(^|/)testing(/|$)")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# The target that owns a declared directory, or "" when none does.
function(_velka_owner dir out)
  string(MAKE_C_IDENTIFIER "${dir}" key)
  get_property(t GLOBAL PROPERTY VELKA_OWNER_${key})
  set(${out} "${t}" PARENT_SCOPE)
endfunction()

# Records that `target` builds the files of `dirs` (its group) with these dependencies.
function(_velka_register target dirs deps test_deps)
  foreach(d ${dirs})
    _velka_owner(${d} owner)
    if(owner)
      message(FATAL_ERROR "${d} is declared twice (by ${owner} and ${target})")
    endif()
    string(MAKE_C_IDENTIFIER "${d}" key)
    set_property(GLOBAL PROPERTY VELKA_OWNER_${key} ${target})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY VELKA_TARGETS ${target})
  set_property(GLOBAL PROPERTY VELKA_DIRS_${target} "${dirs}")
  set_property(GLOBAL PROPERTY VELKA_DEPS_${target} "${deps}")
  set_property(GLOBAL PROPERTY VELKA_TEST_DEPS_${target} "${test_deps}")
endfunction()

# Checks a dependency of `dir` against the layering; sets `out` to the target to link.
function(_velka_resolve dir dep is_test out)
  _velka_is_dir("${dep}" is_dir)
  if(NOT is_dir)
    set(${out} ${dep} PARENT_SCOPE)  # a package's target
    return()
  endif()
  _velka_rank(${dir} own_rank)
  _velka_rank(${dep} dep_rank)
  if(dep_rank GREATER own_rank)
    message(FATAL_ERROR "${dir} depends on ${dep}, a layer above its own (layers from the lowest: ${VELKA_LAYERS})")
  endif()
  _velka_is_testing(${dir} own_testing)
  _velka_is_testing(${dep} dep_testing)
  if(dep_testing AND NOT own_testing AND NOT is_test)
    message(FATAL_ERROR "${dir} depends on ${dep}: test helpers are for tests (declare it in TEST_DEPS)")
  endif()
  _velka_owner(${dep} target)
  if(NOT target)
    if(is_test)
      message(FATAL_ERROR "${dir}: its tests depend on ${dep}, which no velka_library declares")
    else()
      message(FATAL_ERROR "${dir} depends on ${dep}, which is not declared before it "
                          "(a directory depends only on directories declared earlier, so the graph has no cycle)")
    endif()
  endif()
  set(${out} ${target} PARENT_SCOPE)
endfunction()

# velka_library(<dir> [DIRS <dir>...] [DEPS <dep>...] [TEST_DEPS <dep>...])
#
# The library velka_<dir> ("/" as "_") of the sources in <dir> itself, not in its subdirectories,
# except tests (*_test.cpp, *_test_util.h). DIRS adds subdirectories that build as one library
# with <dir> because they depend on each other. A dep is either a directory declared before this
# one, in this layer or one below, or a package's target; TEST_DEPS are what the tests of these
# directories use besides (they may be declared later). Directories named "testing" hold test
# helpers and are only for tests and other helpers.
#
# Each directory's includes of other directories are checked at build time against what it
# declares (velka_check_layers), so a directory that reaches up or sideways fails to build.
function(velka_library dir)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS;TEST_DEPS" ${ARGN})
  string(REPLACE "/" "_" name "velka_${dir}")
  set(dirs ${dir} ${ARG_DIRS})
  set(sources "")
  foreach(d ${dirs})
    if(NOT IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${d})
      message(FATAL_ERROR "velka_library(${dir}): no directory ${d}")
    endif()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${d}/*.cpp ${CMAKE_SOURCE_DIR}/${d}/*.cc)
    list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
    list(APPEND sources ${srcs})
  endforeach()

  set(links "")
  foreach(dep ${ARG_DEPS})
    _velka_resolve(${dir} ${dep} FALSE target)
    list(APPEND links ${target})
  endforeach()
  # Each directory's TEST_DEPS are resolved once everything is declared.
  foreach(dep ${ARG_TEST_DEPS})
    _velka_is_dir("${dep}" is_dir)
    if(is_dir)
      _velka_rank(${dir} own_rank)
      _velka_rank(${dep} dep_rank)
      if(dep_rank GREATER own_rank)
        message(FATAL_ERROR "the tests of ${dir} depend on ${dep}, a layer above (layers from the lowest: ${VELKA_LAYERS})")
      endif()
    endif()
  endforeach()

  _velka_is_testing(${dir} testing)
  if(testing AND NOT VELKA_BUILD_TESTS)
    # Test helpers are built with the tests only; their includes are still checked.
    _velka_register(${name} "${dirs}" "${ARG_DEPS}" "${ARG_TEST_DEPS}")
    return()
  endif()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC velka_build ${links})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE velka_build ${links})
  endif()
  _velka_register(${name} "${dirs}" "${ARG_DEPS}" "${ARG_TEST_DEPS}")
endfunction()

# velka_declare(<dir> <target>): a directory whose target is built otherwise (generated code).
function(velka_declare dir target)
  _velka_register(${target} "${dir}" "" "")
endfunction()

# velka_program(<name> <dir> DEPS <dep>...): the program built from the sources of <dir>.
function(velka_program name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  set(links "")
  foreach(dep ${ARG_DEPS})
    _velka_resolve(${dir} ${dep} FALSE target)
    list(APPEND links ${target})
  endforeach()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE velka_build ${links})
  _velka_register(${name} "${dir}" "${ARG_DEPS}" "")
endfunction()

# Every directory of the layers that holds code belongs to a declared target; each target's
# files are checked against its declared directories whenever they change (a failing check
# fails the build of that target and of the whole tree).
function(velka_check_layers)
  foreach(top ${VELKA_LAYERS})
    if(top STREQUAL "proto")
      continue()
    endif()
    file(GLOB_RECURSE code LIST_DIRECTORIES false CONFIGURE_DEPENDS
         ${CMAKE_SOURCE_DIR}/${top}/*.cpp ${CMAKE_SOURCE_DIR}/${top}/*.cc ${CMAKE_SOURCE_DIR}/${top}/*.h)
    set(code_dirs "")
    foreach(f ${code})
      get_filename_component(d ${f} DIRECTORY)
      file(RELATIVE_PATH d ${CMAKE_SOURCE_DIR} ${d})
      list(APPEND code_dirs ${d})
    endforeach()
    list(REMOVE_DUPLICATES code_dirs)
    foreach(d ${code_dirs})
      _velka_owner(${d} owner)
      if(NOT owner)
        message(FATAL_ERROR "${d} holds code but no velka_library declares it (in ${top}/CMakeLists.txt)")
      endif()
    endforeach()
  endforeach()

  get_property(targets GLOBAL PROPERTY VELKA_TARGETS)
  set(stamps "")
  foreach(t ${targets})
    get_property(dirs GLOBAL PROPERTY VELKA_DIRS_${t})
    get_property(deps GLOBAL PROPERTY VELKA_DEPS_${t})
    get_property(test_deps GLOBAL PROPERTY VELKA_TEST_DEPS_${t})
    list(GET dirs 0 dir)
    # The directories each kind of file may include: its own group's and its declared ones'.
    set(allowed ${dirs})
    foreach(dep ${deps})
      _velka_is_dir("${dep}" is_dir)
      if(is_dir)
        _velka_owner(${dep} owner)
        get_property(owned GLOBAL PROPERTY VELKA_DIRS_${owner})
        list(APPEND allowed ${owned})
      endif()
    endforeach()
    set(test_allowed ${allowed})
    foreach(dep ${test_deps})
      _velka_is_dir("${dep}" is_dir)
      if(is_dir)
        _velka_resolve(${dir} ${dep} TRUE owner)
        get_property(owned GLOBAL PROPERTY VELKA_DIRS_${owner})
        list(APPEND test_allowed ${owned})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES allowed)
    list(REMOVE_DUPLICATES test_allowed)

    set(files "")
    foreach(d ${dirs})
      file(GLOB fs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${d}/*.cpp ${CMAKE_SOURCE_DIR}/${d}/*.cc
           ${CMAKE_SOURCE_DIR}/${d}/*.h)
      list(APPEND files ${fs})
    endforeach()
    set(spec ${CMAKE_BINARY_DIR}/layers/${t}.cmake)
    set(stamp ${CMAKE_BINARY_DIR}/layers/${t}.checked)
    file(CONFIGURE OUTPUT ${spec} CONTENT "set(TARGET [==[${t}]==])
set(FILES [==[${files}]==])
set(ALLOWED [==[${allowed}]==])
set(TEST_ALLOWED [==[${test_allowed}]==])
set(SOURCE_DIR [==[${CMAKE_SOURCE_DIR}]==])
" @ONLY)
    add_custom_command(
      OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -DVELKA_LAYERS_SPEC=${spec} -P ${VELKA_CMAKE_DIR}/CheckIncludes.cmake
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${files} ${spec} ${VELKA_CMAKE_DIR}/CheckIncludes.cmake
      COMMENT "Checking the includes of ${dir}"
      VERBATIM)
    add_custom_target(${t}_includes DEPENDS ${stamp})
    if(TARGET ${t})
      add_dependencies(${t} ${t}_includes)
    endif()
    list(APPEND stamps ${stamp})
  endforeach()
  add_custom_target(velka_layers ALL DEPENDS ${stamps})
endfunction()

# One test program per directory that holds *_test.cpp files, linked against that directory's
# library and what its tests declare; ctest runs each program as one test.
function(velka_add_tests)
  get_property(targets GLOBAL PROPERTY VELKA_TARGETS)
  foreach(t ${targets})
    get_property(dirs GLOBAL PROPERTY VELKA_DIRS_${t})
    get_property(test_deps GLOBAL PROPERTY VELKA_TEST_DEPS_${t})
    list(GET dirs 0 dir)
    set(links "")
    foreach(dep ${test_deps})
      _velka_resolve(${dir} ${dep} TRUE target)
      list(APPEND links ${target})
    endforeach()
    foreach(d ${dirs})
      file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${d}/*_test.cpp)
      if(NOT srcs)
        continue()
      endif()
      string(REPLACE "/" "_" tname "test_${d}")
      add_executable(${tname} ${srcs})
      target_link_libraries(${tname} PRIVATE ${t} ${links} GTest::gtest GTest::gmock GTest::gmock_main)
      add_dependencies(${tname} ${t}_includes)
      add_test(NAME ${d} COMMAND ${tname} --gtest_brief=1)
      set_tests_properties(${d} PROPERTIES
        ENVIRONMENT "VELKA_SOURCE_DIR=${CMAKE_SOURCE_DIR};ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1;TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp:second_deadlock_stack=1")
      # The programs with request threads, gRPC streams, the HTTP engine, the executor and agent
      # channels, the tunnel transport and watch streams, and the cancellation and logging they
      # share: the set `make tsan` runs under ThreadSanitizer.
      if(d MATCHES "^(shared/base|shared/logger|shared/http|shared/executor|shared/channel|proxy/agent/channel|proxy/server/grpc|proxy/server/http(/.*)?|kubernetes/kube|kubernetes/client/(transport|adapter|watch|informer))$")
        set_tests_properties(${d} PROPERTIES LABELS tsan)
      endif()
    endforeach()
  endforeach()

  # The logger's test program counts how often libbacktrace reads the debug information.
  if(TARGET test_shared_logger)
    target_link_options(test_shared_logger PRIVATE "LINKER:--wrap=backtrace_initialize")
  endif()

  # The layering rules of this file, on small trees of their own.
  add_test(NAME layers COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/layers
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})

  # The end-to-end suite runs the built binary with simulated agents; strict mode makes a
  # binary that never serves fail instead of skip.
  if(TARGET velka-proxy)
    add_test(NAME e2e COMMAND /usr/bin/python3 -m pytest -q tests/e2e
             WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    set_tests_properties(e2e PROPERTIES TIMEOUT 300
      ENVIRONMENT "VELKA_PROXY_BINARY=$<TARGET_FILE:velka-proxy>;VELKA_E2E_STRICT=1;VELKA_E2E_GEN_DIR=${CMAKE_BINARY_DIR}/e2e-stubs;ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
  endif()
endfunction()
