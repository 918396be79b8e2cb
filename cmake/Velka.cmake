include(${CMAKE_CURRENT_LIST_DIR}/Embed.cmake)

# velka_module(<name> <dir> [DEPS ...]): a static library of every non-test source under <dir>.
function(velka_module name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.cc)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "/cmd/")
  list(FILTER sources EXCLUDE REGEX "/testing/")
  add_library(${name} STATIC ${CMAKE_SOURCE_DIR}/cmake/empty.cpp ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# One test program per directory that holds *_test.cpp files, linked against every module
# and the shared test helpers; ctest runs each program as one test.
function(velka_add_tests)
  file(GLOB_RECURSE helper_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/*/testing/*.cpp)
  list(FILTER helper_sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER helper_sources EXCLUDE REGEX "/build")
  add_library(velka_testing STATIC ${CMAKE_SOURCE_DIR}/cmake/empty.cpp ${helper_sources})
  target_link_libraries(velka_testing PUBLIC velka_proxy_lib GTest::gtest GTest::gmock)

  file(GLOB_RECURSE tests CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/shared/*_test.cpp
       ${CMAKE_SOURCE_DIR}/kubernetes/*_test.cpp
       ${CMAKE_SOURCE_DIR}/proxy/*_test.cpp)
  set(dirs "")
  foreach(t ${tests})
    get_filename_component(d ${t} DIRECTORY)
    list(APPEND dirs ${d})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  foreach(d ${dirs})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${d})
    string(REPLACE "/" "_" tname "test_${rel}")
    file(GLOB srcs ${d}/*_test.cpp)
    add_executable(${tname} ${srcs})
    target_link_libraries(${tname} PRIVATE velka_testing GTest::gmock_main)
    add_test(NAME ${rel} COMMAND ${tname} --gtest_brief=1)
    set_tests_properties(${rel} PROPERTIES
      ENVIRONMENT "VELKA_SOURCE_DIR=${CMAKE_SOURCE_DIR};ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1;TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp:second_deadlock_stack=1")
    # The programs with request threads, gRPC streams, the HTTP engine, the executor and agent
    # channels, the tunnel transport and watch streams, and the cancellation and logging they
    # share: the set `make tsan` runs under ThreadSanitizer.
    if(rel MATCHES "^(shared/base|shared/logger|shared/http|shared/executor|proxy/agent/channel|proxy/server/grpc|proxy/server/http(/.*)?|kubernetes/kube|kubernetes/client/(transport|adapter|watch))$")
      set_tests_properties(${rel} PROPERTIES LABELS tsan)
    endif()
  endforeach()

  # The logger's test program counts how often libbacktrace reads the debug information.
  if(TARGET test_shared_logger)
    target_link_options(test_shared_logger PRIVATE "LINKER:--wrap=backtrace_initialize")
  endif()

  # The end-to-end suite runs the built binary with simulated agents; strict mode makes a
  # binary that never serves fail instead of skip.
  if(TARGET velka-proxy)
    add_test(NAME e2e COMMAND /usr/bin/python3 -m pytest -q tests/e2e
             WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    set_tests_properties(e2e PROPERTIES TIMEOUT 300
      ENVIRONMENT "VELKA_PROXY_BINARY=$<TARGET_FILE:velka-proxy>;VELKA_E2E_STRICT=1;VELKA_E2E_GEN_DIR=${CMAKE_BINARY_DIR}/e2e-stubs;ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
  endif()
endfunction()
