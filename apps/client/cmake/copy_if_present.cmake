# Copies SOURCE to DESTINATION when SOURCE exists and differs; a missing
# SOURCE is not an error (the program then runs without what it provides).
# Usage: cmake -DSOURCE=<file> -DDESTINATION=<file> -P copy_if_present.cmake
if(EXISTS "${SOURCE}")
  get_filename_component(folder "${DESTINATION}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${SOURCE}" "${DESTINATION}"
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed to copy ${SOURCE} to ${DESTINATION}")
  endif()
endif()
