# kvel_test_warnings(<target>): warning and optimisation settings of a test
# binary. GCC 12 reports impossible overlaps in inlined std::string copies at
# -O2 (-Wrestrict false positives in libstdc++); tests build many such copies,
# so the warning is off there, and only there. KVEL_TEST_OPT, when set, is the
# optimisation level of the test program's own sources (the code under test
# keeps the build type's).
function(kvel_test_warnings target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  if(KVEL_TEST_OPT)
    target_compile_options(${target} PRIVATE ${KVEL_TEST_OPT})
  endif()
endfunction()

# kvel_unity_test(<target>): the test program's sources are compiled a few at
# a time, KVEL_UNITY_BATCH files per translation unit (KVEL_UNITY_TESTS). Test
# files of one program therefore must not define the same name at file scope,
# anonymous namespaces included. Programs listed in KVEL_UNITY_OPT_OUT still
# compile file by file.
set(KVEL_UNITY_BATCH 8 CACHE STRING "Test sources per translation unit in unity builds (0: all of a program)")
set(KVEL_UNITY_OPT_OUT "")
function(kvel_unity_test target)
  if(KVEL_UNITY_TESTS AND NOT target IN_LIST KVEL_UNITY_OPT_OUT)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KVEL_UNITY_BATCH})
  endif()
endfunction()

# kvel_unity_library(<target>): the same for a library's own sources
# (KVEL_UNITY_LIBS, KVEL_UNITY_LIB_BATCH files per translation unit), so
# helpers at file scope need names of their own within a library. GCC's
# -Wsubobject-linkage takes a source included into the batch file for a
# header and would flag every class of that source holding a type from its
# anonymous namespace; in a batch that is the intended use, so the warning is
# off for such targets.
set(KVEL_UNITY_LIB_BATCH 8 CACHE STRING "Library sources per translation unit in unity builds (0: all of a library)")
set(KVEL_UNITY_LIB_OPT_OUT "")
function(kvel_unity_library target)
  if(KVEL_UNITY_LIBS AND NOT target IN_LIST KVEL_UNITY_LIB_OPT_OUT)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KVEL_UNITY_LIB_BATCH})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# kvel_test_private_tmp(<test>): the test runs with TMPDIR set to a directory
# of its own, made afresh before it and checked after it: whatever the test
# left there fails "<test>_tmp_left" (which then removes it). A leftover
# certificate or key directory is a real fault, not just litter.
set(KVEL_TEST_TMP_ROOT "${CMAKE_BINARY_DIR}/test-tmp")
function(kvel_test_tmp_fixture name)
  set(dir "${KVEL_TEST_TMP_ROOT}/${name}")
  add_test(NAME ${name}_tmp_fresh COMMAND sh -c "rm -rf '${dir}' && mkdir -p -m 0700 '${dir}'")
  add_test(NAME ${name}_tmp_left
           COMMAND sh -c "left=$(ls -A '${dir}' 2>/dev/null); rm -rf '${dir}'; \
if [ -n \"$left\" ]; then echo \"left behind in TMPDIR by ${name}:\"; echo \"$left\"; exit 1; fi")
  set_tests_properties(${name}_tmp_fresh PROPERTIES FIXTURES_SETUP ${name}_tmp LABELS tmpcheck)
  set_tests_properties(${name}_tmp_left PROPERTIES FIXTURES_CLEANUP ${name}_tmp LABELS tmpcheck)
endfunction()
function(kvel_test_private_tmp test)
  kvel_test_tmp_fixture(${test})
  set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED ${test}_tmp
                       ENVIRONMENT "TMPDIR=${KVEL_TEST_TMP_ROOT}/${test}")
endfunction()

# kvel_gtest(<name> <executable>): one ctest entry per GoogleTest case, named
# "<name>.<Suite>.<Case>", listed from the binary when ctest runs. All cases
# of one binary share one private TMPDIR, checked once after the last of them.
# Cases of a binary whose sources use the test database servers carry the
# label "db" (ctest -L db / -LE db); every case carries "unit" or "db".
include(GoogleTest)
function(kvel_gtest name exe)
  kvel_test_tmp_fixture(${name})
  get_target_property(srcs ${exe} SOURCES)
  set(label unit)
  file(GLOB helpers ${CMAKE_CURRENT_SOURCE_DIR}/*test*.h)
  foreach(src IN LISTS srcs helpers)
    if(NOT IS_ABSOLUTE "${src}")
      set(src "${CMAKE_CURRENT_SOURCE_DIR}/${src}")
    endif()
    if(EXISTS "${src}")
      file(STRINGS "${src}" hits REGEX "KVEL_TESTDB_SERVER|testdb/testdb.h|poller_test_util.h")
      if(hits)
        set(label db)
      endif()
    endif()
  endforeach()
  gtest_discover_tests(${exe}
    TEST_PREFIX "${name}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES
      ENVIRONMENT "TMPDIR=${KVEL_TEST_TMP_ROOT}/${name}"
      FIXTURES_REQUIRED ${name}_tmp
      LABELS ${label}
      TIMEOUT 900)
endfunction()

# kvel_library(<target> [DEPS <libs>...] [TEST_DEPS <libs>...])
#
# Builds every *.cc of the calling directory except *_test.cc into a static
# library <target>, and every *_test.cc into one test binary <target>_test
# linked with GoogleTest's main. Files are globbed so that adding a source
# needs no CMake edit.
function(kvel_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    kvel_unity_library(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  if(tests AND KVEL_BUILD_TESTS)
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    kvel_test_warnings(${target}_test)
    kvel_unity_test(${target}_test)
    kvel_gtest(${target} ${target}_test)
  endif()
endfunction()

# kvel_module(<module> ...) is kvel_library(agentx_<module> ...) for src/agentx/<module>.
function(kvel_module module)
  kvel_library(agentx_${module} ${ARGN})
endfunction()
