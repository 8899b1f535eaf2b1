# GoogleTest programs registered with ctest a few cases at a time. One entry
# per case started a sanitized test program for every case, and starting one
# costs about half a second of CPU (registering the sanitizers' globals,
# relocations, the leak check's scan of the data sections at exit): more than
# most cases take themselves. Each entry here runs up to ZV_GTEST_BATCH cases
# of one suite in one process, named after the suite ("TrustTest#2" where a
# suite takes several entries). `ctest -R Suite` still picks a suite; a single
# case runs with the program's own --gtest_filter.
#
# The cases are listed when ctest starts (as gtest_discover_tests's PRE_TEST
# mode does), again whenever the program is newer than the list.

set(ZV_GTEST_BATCH 8 CACHE STRING "GoogleTest cases per ctest entry")

# zv_gtest_batches(TARGET [LABELS ...] [ENVIRONMENT ...] [ALONE SUITE ...]):
# registers TARGET's cases in batches; entries run in this directory's build
# folder. The cases of an ALONE suite (named as in the source; a
# parameterised one matches whatever its instantiation's prefix) get an entry
# each: a case that may take most of an entry's time limit, batched with
# others, would have the batch killed whole and no case named.
function(zv_gtest_batches target)
  cmake_parse_arguments(ARG "" "" "LABELS;ENVIRONMENT;ALONE" ${ARGN})
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_batches.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_batches_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(zv_program [==[$<TARGET_FILE:${target}>]==])
set(zv_target [==[${target}]==])
set(zv_list_file [==[${list_file}]==])
set(zv_labels [==[${ARG_LABELS}]==])
set(zv_environment [==[${ARG_ENVIRONMENT}]==])
set(zv_batch [==[${ZV_GTEST_BATCH}]==])
set(zv_alone [==[${ARG_ALONE}]==])
set(zv_workdir [==[${CMAKE_CURRENT_BINARY_DIR}]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/gtest_batches_list.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
