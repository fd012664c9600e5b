# The distribution's hardening in every build but the sanitizer build, so that what
# `make build` makes, and the tests run against, is what the packages ship:
# _FORTIFY_SOURCE, the stack protector, stack clash and control-flow protection,
# format-string checks, PIE, and relocations read-only after immediate binding.
# scripts/hardening-flags.sh asks dpkg-buildflags for them; scripts/package.sh checks
# the packaged binaries with hardening-check.
option(TARNWICK_HARDEN "Build with the distribution's hardening flags (never with the sanitizers)" ON)
set(TARNWICK_HARDENED OFF)
if(NOT TARNWICK_HARDEN OR TARNWICK_SANITIZE OR TARNWICK_FUZZ)
  return()
endif()

foreach(kind IN ITEMS cppflags cflags ldflags)
  execute_process(
    COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/../scripts/hardening-flags.sh" ${kind} "${CMAKE_CXX_COMPILER}"
    OUTPUT_VARIABLE output
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "scripts/hardening-flags.sh ${kind} failed (dpkg-buildflags comes with dpkg-dev, "
                        "which scripts/install-deps.sh installs); -DTARNWICK_HARDEN=OFF builds without")
  endif()
  separate_arguments(hardening_${kind} UNIX_COMMAND "${output}")
endforeach()

foreach(flag IN LISTS hardening_cppflags)
  if(flag MATCHES "^-D_FORTIFY_SOURCE=")
    # glibc's fortified functions need the optimiser, and warn without it.
    add_compile_options("$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:${flag}>")
  else()
    add_compile_options("${flag}")
  endif()
endforeach()
add_compile_options(${hardening_cflags})
add_link_options(${hardening_ldflags})

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
string(JOIN " " summary ${hardening_cppflags} ${hardening_cflags} ${hardening_ldflags})
message(STATUS "Hardening: ${summary}, PIE")
set(TARNWICK_HARDENED ON)
