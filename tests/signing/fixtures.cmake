# Mach-O fixtures for the signer's tests, linked here from source so a clean
# checkout needs no binaries: clang with ld64.lld for iOS, llvm-lipo for fat.
# Included by the tests and by the benchmarks (whole installs of Demo.app
# around exec_arm64); each includer gets fix_out, the rules are made once.
set(fix_src ${PROJECT_SOURCE_DIR}/tests/signing/fixtures)
set(fix_out ${PROJECT_BINARY_DIR}/tests/signing_fixtures)
if(TARGET signing_fixtures)
  return()
endif()
find_program(ZV_FIX_CLANG NAMES clang-14 clang REQUIRED)
# clang picks ld64.lld for Darwin targets with -fuse-ld=lld (Debian lld).
find_program(ZV_FIX_LIPO NAMES llvm-lipo-14 llvm-lipo REQUIRED)
find_program(ZV_FIX_OBJDUMP NAMES llvm-objdump-14 llvm-objdump REQUIRED)

file(MAKE_DIRECTORY ${fix_out})
set(fix_ld -fuse-ld=lld -nostdlib -O1)

function(zv_macho_fixture out target src)
  add_custom_command(OUTPUT ${fix_out}/${out}
    COMMAND ${ZV_FIX_CLANG} -target ${target} ${fix_ld} ${ARGN} -o ${fix_out}/${out} ${fix_src}/${src}
    DEPENDS ${fix_src}/${src} VERBATIM)
endfunction()

zv_macho_fixture(exec_arm64 arm64-apple-ios14.0 app.c -Wl,-e,_start)
zv_macho_fixture(exec_arm64_adhoc arm64-apple-ios14.0 app.c -Wl,-e,_start -Wl,-adhoc_codesign)
zv_macho_fixture(dylib_arm64 arm64-apple-ios14.0 app.c -shared)
zv_macho_fixture(exec_armv7 armv7-apple-ios9.0 tiny.c -Wl,-e,_start)
add_custom_command(OUTPUT ${fix_out}/fat
  COMMAND ${ZV_FIX_LIPO} -create ${fix_out}/exec_arm64 ${fix_out}/exec_armv7 -output ${fix_out}/fat
  DEPENDS ${fix_out}/exec_arm64 ${fix_out}/exec_armv7 VERBATIM)

add_custom_target(signing_fixtures DEPENDS
  ${fix_out}/exec_arm64 ${fix_out}/exec_arm64_adhoc ${fix_out}/dylib_arm64 ${fix_out}/exec_armv7
  ${fix_out}/fat)
if(TARGET test_signing)
  add_dependencies(test_signing signing_fixtures)
  target_compile_definitions(test_signing PRIVATE
    ZV_SIGNING_FIXTURES="${fix_out}" ZV_LLVM_OBJDUMP="${ZV_FIX_OBJDUMP}")
endif()

# The whole-app mode of codesign-probe is run by the bundle-signing tests.
if(TARGET test_signing AND TARGET codesign-probe)
  add_dependencies(test_signing codesign-probe)
endif()
