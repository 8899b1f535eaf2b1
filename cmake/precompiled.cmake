# Precompiled headers: the heavy library headers are compiled once per build
# into two sets, one for the libraries and programs, one for the tests (the
# first plus GoogleTest), and every target reuses one of them. Only headers
# from outside the project go here, so editing a project header never
# rebuilds a set.
#
# A set is reused only by targets compiled with the same flags; a target with
# its own flags (the fuzz build's instrumented signer) compiles without one.
#
# Off by default: measured with g++ 12 and the sanitizers, loading a set costs
# each file more than parsing the headers saves (GCC redoes the set's pending
# template instantiations in every file, and the set is 90 to 210 MB), so a
# clean test build took longer with it. Worth measuring again with another
# compiler or build type.

option(ZV_PCH "Compile the heavy library headers once and reuse them in every target" OFF)

set(zv_pch_library_headers
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <deque> <expected>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <span>
  <string> <string_view> <system_error> <thread> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp> <spdlog/logger.h>
  <openssl/evp.h> <openssl/x509.h>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/io_context.hpp>
  <boost/asio/ip/tcp.hpp> <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp>
  <boost/asio/use_future.hpp>)
set(zv_pch_test_headers ${zv_pch_library_headers} <gtest/gtest.h> <gmock/gmock.h>)

# The donors: tiny object libraries that only carry each set.
if(ZV_PCH)
  set(zv_pch_anchor ${CMAKE_BINARY_DIR}/zv_pch_anchor.cpp)
  file(CONFIGURE OUTPUT ${zv_pch_anchor} CONTENT "// Carries the precompiled headers.\n")
  set(zv_pch_deps Boost::boost OpenSSL::Crypto nlohmann_json::nlohmann_json spdlog::spdlog fmt::fmt)
  add_library(zv_pch_library OBJECT ${zv_pch_anchor})
  target_link_libraries(zv_pch_library PRIVATE ${zv_pch_deps})
  target_precompile_headers(zv_pch_library PRIVATE ${zv_pch_library_headers})
endif()

# zv_precompiled(TARGET library|test): TARGET reuses that set.
function(zv_precompiled target set)
  if(NOT ZV_PCH)
    return()
  endif()
  if(set STREQUAL "test" AND NOT TARGET zv_pch_test)
    find_package(GTest REQUIRED)
    add_library(zv_pch_test OBJECT ${zv_pch_anchor})
    target_link_libraries(zv_pch_test PRIVATE ${zv_pch_deps} GTest::gmock)
    target_precompile_headers(zv_pch_test PRIVATE ${zv_pch_test_headers})
  endif()
  set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM zv_pch_${set})
endfunction()

# zv_precompile_all(): every C++ library and executable of the build reuses a
# set: targets defined under tests/ the test set, all others the library set.
# A target that already names its own (or opts out with ZV_NO_PCH) is left alone.
function(zv_precompile_all)
  if(NOT ZV_PCH)
    return()
  endif()
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$"
         OR t MATCHES "^zv_pch_")
        continue()
      endif()
      get_target_property(own ${t} PRECOMPILE_HEADERS)
      get_target_property(reuse ${t} PRECOMPILE_HEADERS_REUSE_FROM)
      get_target_property(opt_out ${t} ZV_NO_PCH)
      if(own OR reuse OR opt_out)
        continue()
      endif()
      if(dir MATCHES "^${PROJECT_SOURCE_DIR}/tests(/|$)")
        zv_precompiled(${t} test)
      else()
        zv_precompiled(${t} library)
      endif()
    endforeach()
  endwhile()
endfunction()
