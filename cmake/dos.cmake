# The MS-DOS build: USRRESET.COM, made from dos/ by Debian's bcc with
# elks-libc, its end-to-end tests under DOSBox (label dos), and the target
# dos_zip that packs it. The host build only; skipped with a message where
# bcc or elks-libc is missing.
if(CMAKE_CROSSCOMPILING OR WIN32)
  return()
endif()

set(dos_dir ${CMAKE_BINARY_DIR}/dos)
set(dos_com ${dos_dir}/USRRESET.COM)
set(dos_source ${PROJECT_SOURCE_DIR}/dos)
set(dos_bcc_flags -ansi -Md)
file(MAKE_DIRECTORY ${dos_dir})

# bcc is of no use without elks-libc, which holds the DOS library: ask it to
# build a program, until it once has.
find_program(BCC bcc)
if(BCC AND NOT USRRESET_BCC_WORKS)
  set(probe ${dos_dir}/probe)
  file(MAKE_DIRECTORY ${probe})
  file(WRITE ${probe}/probe.c "int main(void)\n{\n    return 0;\n}\n")
  execute_process(COMMAND ${BCC} ${dos_bcc_flags} -o PROBE.COM probe.c
                  WORKING_DIRECTORY ${probe} RESULT_VARIABLE bcc_result
                  OUTPUT_QUIET ERROR_QUIET)
  file(REMOVE_RECURSE ${probe})
  if(bcc_result EQUAL 0)
    set(USRRESET_BCC_WORKS ON CACHE INTERNAL "bcc builds MS-DOS programs")
  endif()
endif()

# The library's start-up, which bcc links first unless told not to (-x).
find_file(BCC_CRT0 crt0.o PATHS /usr/lib/bcc /usr/local/lib/bcc NO_DEFAULT_PATH)

if(NOT BCC OR NOT USRRESET_BCC_WORKS OR NOT BCC_CRT0)
  message(STATUS "The MS-DOS build and its tests will skip: they need bcc and elks-libc (apt-get install bcc elks-libc)")
  if(TARGET test_support)
    add_test(NAME dos COMMAND ${CMAKE_COMMAND} -E echo
             "[  SKIPPED ] the MS-DOS tests need bcc, elks-libc and dosbox (apt-get install bcc elks-libc dosbox)")
    set_tests_properties(dos PROPERTIES LABELS dos SKIP_REGULAR_EXPRESSION "${skipped}")
  endif()
  return()
endif()

# A .COM program from C sources (paths from the project's root), built in
# dos_dir. With START, that source's code comes first in the program, before
# the library's start-up.
function(add_dos_program target output)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "START" "")
  list(TRANSFORM arg_UNPARSED_ARGUMENTS PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE sources)
  set(first)
  if(arg_START)
    set(arg_START ${PROJECT_SOURCE_DIR}/${arg_START})
    set(first -x ${arg_START} ${BCC_CRT0})
  endif()
  file(GLOB headers ${dos_source}/*.h ${PROJECT_SOURCE_DIR}/common/*.h)
  add_custom_command(OUTPUT ${dos_dir}/${output}
    COMMAND ${BCC} ${dos_bcc_flags} "-DUSRRESET_VERSION=\"${PROJECT_VERSION}\""
            -I${PROJECT_SOURCE_DIR}/common -I${dos_source}
            -o ${dos_dir}/${output} ${first} ${sources}
    DEPENDS ${sources} ${headers} ${arg_START}
    WORKING_DIRECTORY ${dos_dir}
    COMMENT "Building ${output} with bcc" VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${dos_dir}/${output})
endfunction()

# The record rule and the outcomes are the other programs' own, from common/.
# The check that the program fits in the memory DOS gave runs before all.
add_dos_program(usrreset_dos USRRESET.COM START dos/start.c dos/dos_main.c dos/dos_run.c
                dos/run_files.c dos/fast_rule.c common/user_record.c dos/clusters.c
                dos/dos_calls.c)

# The program, its manual page as text and the licence, with the CR LF line
# ends that DOS expects of a text file.
find_program(GROFF groff)
set(dos_zip ${CMAKE_BINARY_DIR}/usrreset-${PROJECT_VERSION}-dos.zip)
if(GROFF)
  set(stage ${dos_dir}/zip)
  add_custom_command(OUTPUT ${dos_zip}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}
    COMMAND ${CMAKE_COMMAND} -E copy ${dos_com} ${stage}/USRRESET.COM
    COMMAND sh -c "\"$0\" -man -Tascii -P-cbou \"$1\" | sed 's/$/\\r/' > \"$2\""
            ${GROFF} ${PROJECT_SOURCE_DIR}/man/usrreset.1 ${stage}/USRRESET.TXT
    COMMAND sh -c "sed 's/$/\\r/' \"$0\" > \"$1\"" ${PROJECT_SOURCE_DIR}/LICENSE ${stage}/LICENSE.TXT
    COMMAND ${CMAKE_COMMAND} -E rm -f ${dos_zip}
    COMMAND ${CMAKE_COMMAND} -E chdir ${stage} ${CMAKE_COMMAND} -E tar cf ${dos_zip} --format=zip
            USRRESET.COM USRRESET.TXT LICENSE.TXT
    DEPENDS ${dos_com} ${PROJECT_SOURCE_DIR}/man/usrreset.1 ${PROJECT_SOURCE_DIR}/LICENSE
    COMMENT "Packing usrreset-${PROJECT_VERSION}-dos.zip" VERBATIM)
  add_custom_target(dos_zip DEPENDS ${dos_zip})
else()
  add_custom_target(dos_zip
    COMMAND ${CMAKE_COMMAND} -E echo "The DOS .zip needs groff to render the manual page (apt-get install groff-base)"
    COMMAND ${CMAKE_COMMAND} -E false)
endif()

if(NOT TARGET test_support)
  return()
endif()

# The tests run USRRESET.COM under DOSBox, one DOSBox for each test, with a
# stand-in command interpreter that copies nothing, one that copies badly and
# one that leaves a directory where the earlier backup was set aside; an
# application that updates the user file in place while the host build runs
# on the same directory; and a program that runs a command with its standard
# error in a file, which DOS cannot redirect.
find_program(DOSBOX dosbox)
if(NOT DOSBOX)
  message(STATUS "The MS-DOS tests will skip: they need dosbox")
  add_test(NAME dos COMMAND ${CMAKE_COMMAND} -E echo
           "[  SKIPPED ] the MS-DOS tests need dosbox (apt-get install dosbox)")
  set_tests_properties(dos PROPERTIES LABELS dos SKIP_REGULAR_EXPRESSION "${skipped}")
  return()
endif()
add_dos_program(dos_nocopy NOCOPY.COM tests/dos/nocopy.c)
add_dos_program(dos_badcopy BADCOPY.COM tests/dos/badcopy.c)
add_dos_program(dos_dirtmp DIRTMP.COM tests/dos/dirtmp.c)
add_dos_program(dos_updater UPDATER.COM tests/dos/updater.c)
add_dos_program(dos_errto ERRTO.COM tests/dos/errto.c dos/dos_calls.c)
add_executable(dos_test tests/dos_test.cc)
target_link_libraries(dos_test PRIVATE test_support)
target_compile_definitions(dos_test PRIVATE USRRESET_DOSBOX="${DOSBOX}"
                                            USRRESET_HOST_BINARY="$<TARGET_FILE:usrreset>")
add_dependencies(dos_test usrreset_dos dos_nocopy dos_badcopy dos_dirtmp dos_updater dos_errto
                 usrreset)
usrreset_tests(dos_test dos. ARGS ${dos_com} PROPERTIES LABELS dos TIMEOUT 300)
