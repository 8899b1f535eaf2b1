# Unity builds: a target's sources are compiled a few at a time, each batch as
# one file, so the heavy headers (GoogleTest, Asio, Beast, fmt) are parsed and
# their templates instantiated once per batch instead of once per file. Under
# the sanitizers this is most of a test file's compile time. The program's
# libraries, the tests and the simulated peers are built this way; a source
# with options of its own (the fuzzing hooks) is compiled alone by CMake.
#
# Files of one batch share a translation unit: names at file scope (anonymous
# namespaces, statics, `using namespace`, namespace aliases, macros) must not
# clash between the files of a target. Give such helpers a name of their own,
# or keep them in a namespace named after the file (as in
# zovazizor::device::lockdown_tests), where short names like kUdid or Rig may
# repeat a neighbour's; a file that cannot be made to fit sets its source
# property SKIP_UNITY_BUILD_INCLUSION. -DZV_UNITY=OFF compiles file by file,
# for readable diagnostics while hunting a clash.

option(ZV_UNITY "Compile the libraries, tests and simulated peers in batches (unity build)" ON)
set(ZV_UNITY_BATCH 8 CACHE STRING "Source files per unity batch")

# zv_unity(TARGET): TARGET compiles in unity batches when ZV_UNITY is on.
function(zv_unity target)
  if(NOT ZV_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
    UNITY_BUILD_BATCH_SIZE ${ZV_UNITY_BATCH})
  # Inside a batch every source is an included file, and GCC then warns about
  # any type that uses the source's anonymous namespace (coroutine frames of
  # test bodies), which it leaves alone in a main file.
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-subobject-linkage>)
endfunction()
