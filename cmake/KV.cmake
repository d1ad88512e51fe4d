# Helpers shared by every subsystem's CMakeLists.

# Adds every direct subfolder of DIR that has a CMakeLists.txt, so new tools and
# test suites need no edit here.
function(kv_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# kv_subsystem_library(<name> [DEPS libs...]) builds lib kv_<name> from every .cpp of
# the current folder (not its subfolders).
function(kv_subsystem_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(kv_${name} STATIC ${sources})
    target_include_directories(kv_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(kv_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(kv_${name} INTERFACE)
    target_include_directories(kv_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(kv_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# kv_test_suite(<name> LIBS libs... [SOURCES more.cpp...] [PREFIX p] [TIMEOUT s]
# [PROPERTIES prop value...] [SERIAL filter]) builds test_<name> from every .cpp of the current
# folder (and SOURCES) and registers each GoogleTest case with CTest, its name prefixed with
# PREFIX and with the further test PROPERTIES. The cases that the GoogleTest filter SERIAL
# matches run alone (RUN_SERIAL), when no other test loads the machine; those that LOCKED
# matches run one at a time among themselves, beside the rest of the suite.
function(kv_test_suite name)
  cmake_parse_arguments(ARG "" "TIMEOUT;PREFIX;SERIAL;LOCKED" "LIBS;SOURCES;PROPERTIES" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()  # a suite folder whose first test is still being written
  endif()
  add_executable(test_${name} ${sources} ${ARG_SOURCES} ${CMAKE_SOURCE_DIR}/tests/support/runtime/lsan_suppressions.cpp)
  set_target_properties(test_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  target_link_libraries(test_${name} PRIVATE ${ARG_LIBS} kv_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE
    KV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KV_PROGRAM_DIR="${KV_PROGRAM_DIR}")
  # NO_PRETTY_VALUES: a case's CTest name is its GoogleTest name, never its parameter's printout.
  # A case that calls GTEST_SKIP counts as skipped in CTest, not as passed.
  set(properties TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
                 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" ${ARG_PROPERTIES})
  set(apart "")
  if(ARG_SERIAL)
    list(APPEND apart "${ARG_SERIAL}")
    gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${ARG_PREFIX}" NO_PRETTY_VALUES
      TEST_FILTER "${ARG_SERIAL}" PROPERTIES ${properties} RUN_SERIAL TRUE)
  endif()
  if(ARG_LOCKED)
    list(APPEND apart "${ARG_LOCKED}")
    gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${ARG_PREFIX}" NO_PRETTY_VALUES
      TEST_FILTER "${ARG_LOCKED}" PROPERTIES ${properties} RESOURCE_LOCK "test_${name}_locked")
  endif()
  set(filter "*")
  if(apart)
    list(JOIN apart ":" joined)
    set(filter "-${joined}")
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${ARG_PREFIX}" NO_PRETTY_VALUES
    TEST_FILTER "${filter}" PROPERTIES ${properties})
endfunction()

# kv_light_start(<target>): a command-line tool that starts as fast as the small C
# programs it is used beside. It keeps only the shared libraries it calls (--as-needed)
# and carries the parts of the C++ runtime it uses, since mapping and binding the whole
# shared C++ library costs more than the rest of its start. Sanitizer builds keep the
# shared runtime, which the sanitizers replace parts of.
function(kv_light_start target)
  target_link_options(${target} PRIVATE LINKER:--as-needed)
  if(NOT KV_SANITIZE)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
