# Run by ctest (see gtest_batches.cmake): lists the program's cases and adds
# one test per batch of a suite's cases. Set by the caller: zv_program,
# zv_target, zv_list_file, zv_labels, zv_environment, zv_batch, zv_alone,
# zv_workdir.

if(NOT EXISTS "${zv_program}")
  # Not built: one failing entry says so instead of silently running nothing.
  add_test("${zv_target}_NOT_BUILT" "${zv_program}")
  return()
endif()

# The list is made again when the program, this script or the way it is cut
# up changed.
string(REPLACE ";" " " zv_alone_words "${zv_alone}")
# The entries carry the labels and environment too: a change of either is
# a change of the list.
string(REPLACE ";" " " zv_label_words "${zv_labels}")
string(REPLACE ";" " " zv_environment_words "${zv_environment}")
set(zv_cut "# batch ${zv_batch}, alone: ${zv_alone_words}, labels: ${zv_label_words}, environment: ${zv_environment_words}")
set(zv_listed_cut "")
if(EXISTS "${zv_list_file}")
  file(STRINGS "${zv_list_file}" zv_listed_cut LIMIT_COUNT 1)
endif()
if(NOT EXISTS "${zv_list_file}" OR "${zv_program}" IS_NEWER_THAN "${zv_list_file}"
   OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${zv_list_file}"
   OR NOT zv_listed_cut STREQUAL zv_cut)
  execute_process(COMMAND "${zv_program}" --gtest_list_tests
    WORKING_DIRECTORY "${zv_workdir}" TIMEOUT 60
    OUTPUT_VARIABLE listing ERROR_VARIABLE listing_errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    add_test("${zv_target}_NOT_LISTED" "${zv_program}" --gtest_list_tests)
    message(WARNING "${zv_program} --gtest_list_tests failed (${status}): ${listing_errors}")
    return()
  endif()

  # "Suite." lines, then "  Case" lines; parameterised ones carry a comment
  # ("  # GetParam() = ..."), dropped here with anything CMake lists trip on.
  string(REGEX REPLACE "[;\\[\\]\\\\]" "" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(out "${zv_cut}\n")
  set(suite "")
  set(cases "")
  macro(zv_flush_suite)
    if(suite AND cases)
      list(LENGTH cases count)
      set(size ${zv_batch})
      # A case alone is a whole install of a hostile build: the probe, the
      # simulated peers and the test's own making and removing of tens of
      # thousands of files and folders keep two cores busy, so it claims two
      # slots and, on a loaded machine, stays within its own time bound.
      set(slots 1)
      foreach(alone IN LISTS zv_alone)
        if(suite STREQUAL alone OR suite MATCHES "/${alone}$")
          set(size 1)
          set(slots 2)
        endif()
      endforeach()
      math(EXPR batches "(${count} + ${size} - 1) / ${size}")
      set(index 0)
      set(batch 1)
      while(index LESS count)
        set(filter "")
        set(taken 0)
        while(index LESS count AND taken LESS size)
          list(GET cases ${index} case)
          if(filter)
            string(APPEND filter ":")
          endif()
          string(APPEND filter "${suite}.${case}")
          math(EXPR index "${index} + 1")
          math(EXPR taken "${taken} + 1")
        endwhile()
        if(batches EQUAL 1)
          set(name "${suite}")
        else()
          set(name "${suite}#${batch}")
        endif()
        string(APPEND out "add_test([==[${name}]==] [==[${zv_program}]==] [==[--gtest_filter=${filter}]==])\n")
        string(APPEND out "set_tests_properties([==[${name}]==] PROPERTIES LABELS [==[${zv_labels}]==] "
          "ENVIRONMENT [==[${zv_environment}]==] WORKING_DIRECTORY [==[${zv_workdir}]==] "
          "PROCESSORS ${slots})\n")
        math(EXPR batch "${batch} + 1")
      endwhile()
    endif()
    set(cases "")
  endmacro()
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    if(line MATCHES "^([^ ].*)\\.[ ]*$")
      # Taken before the flush, whose own matching resets CMAKE_MATCH_1.
      set(next_suite "${CMAKE_MATCH_1}")
      zv_flush_suite()
      set(suite "${next_suite}")
    elseif(line MATCHES "^  ([^ ]+)[ ]*$")
      list(APPEND cases "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  zv_flush_suite()
  file(WRITE "${zv_list_file}" "${out}")
endif()

include("${zv_list_file}")
