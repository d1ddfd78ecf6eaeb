# Read by cpack for each package it makes. Without these tools cpack would
# make a .deb with no Depends and say nothing.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
  find_program(FILE_COMMAND file)
  if(NOT DPKG_SHLIBDEPS OR NOT FILE_COMMAND)
    message(FATAL_ERROR "The .deb's dependencies come from dpkg-shlibdeps and file: apt-get install dpkg-dev file")
  endif()
endif()
