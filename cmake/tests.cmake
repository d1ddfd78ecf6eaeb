# The tests, run on the host: the unit tests, the end-to-end tests of the
# real binary, the fault tests under strace, and the end-to-end tests of the
# Windows build under Wine.
if(NOT USRRESET_TESTS OR CMAKE_CROSSCOMPILING)
  return()
endif()

enable_testing()
include(GoogleTest)
set(skipped "\\[  SKIPPED \\]")

# Registers the tests of a test program, named with prefix, each run with
# the ARGS given and with the PROPERTIES given, only those that FILTER (a
# --gtest_filter) names if given; a skipped test says so.
function(usrreset_tests program prefix)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "FILTER" "ARGS;PROPERTIES")
  # An empty TEST_PREFIX draws a warning from newer CMake.
  set(named "")
  if(prefix)
    set(named TEST_PREFIX "${prefix}")
  endif()
  set(filter "")
  if(arg_FILTER)
    set(filter TEST_FILTER "${arg_FILTER}")
  endif()
  gtest_discover_tests(${program} ${named} ${filter} EXTRA_ARGS ${arg_ARGS}
                       PROPERTIES SKIP_REGULAR_EXPRESSION "${skipped}" ${arg_PROPERTIES})
endfunction()

# Where each case applies. The rows of a table that only one build has
# are instantiated apart, under a prefix that begins with that build,
# Posix... or Windows... (PosixArguments/RefusedArgument); those that need
# root (to mount an image or a tmpfs, to give a file to another user or
# run as one, to run without a lease), under one that begins with Root...
# (RootFileSystems/OnFileSystem): the unprivileged registrations, whose
# whole test program runs as the test user, leave them out. A whole
# fixture (*/Fixture.*: under any prefix) or a single test of one build,
# or that needs root, is named here, as is a test of a table of file
# systems on one it does not apply to. Each registration leaves out, by
# --gtest_filter, what does not apply to it, so that a test still listed
# as not run lacks something on this machine (a tool, loop devices, Wine
# starting, root for the plain run). By a name, never by a row's number:
# numbers move as tables grow.
set(posix_only
    Posix* */LeftOverAtAScratchName.* */UserFileChanged.* */OnFileSystem.*
    */ApplicationWritesDuringARun.* */SaveByRename.* */LastStepRace.* */OutputOnARunFile.*
    */StickyDirectory.* */ForeignLockFile.* */LockNameChanged.* */RenameCannotReplace.*
    */WhoRuns.* */FileSizeLimit.* ResetRun.NeverWritesThroughALink
    ResetRun.KeepsTheOwnerOfTheUserFile ResetRun.RunsInADirectoryThatMayBeWrittenButNotRead
    ResetRun.UserFileTheRunMayNotReadIsNotFound)
set(windows_only Windows* */FailingCopy.* ResetRun.BackupComesFromTheCommandInterpreter)
set(root_only
    Root* */WhoRuns.* */StickyDirectory.* */MarkNotKept.* */OnFileSystem.KeepsAttributesAndAcls/*
    */OnFileSystem.AclIsExactlyTheUserFilesAndTheLockPrivate/* ResetRun.KeepsTheOwnerOfTheUserFile
    ResetRun.UserFileTheRunMayNotReadIsNotFound ResetRun.FullDiskLeavesTheUserFileAndTheEarlierBackup
    PosixRun.StrangerHoldingTheDirectoryCannotKeepRunsOut
    PosixRun.EmptyDirectoryAtTheLockNameIsLeftAlone
    PosixRun.WholeSecondModificationTimeDoesNotCostASecondRead
    PosixRun.AppendAfterTheBackupsLinkKeepsTheEarlierBackup
    PosixRun.UnwrittenFileWithCoarseTimesIsNotChanged PosixRun.OwnerIsTakenFromARegularFileOnly
    PosixRun.NewFileHasNoSetIdBitsWhileItIsWritten PosixRun.StickyDirectoryWithTheUserFileAloneIsRun
    PosixRun.ReadOnlyFileSystemIsAPermissionProblem
    PosixRun.DirectoryTheRunMayNotWriteIsAPermissionProblem
    ScratchDirTest.KernelCopyThatFillsTheDiskFailsAfterItsFirstPart)

# The tests of a table of file systems that do not apply on every one its
# rows name: records are written one by one over a clone alone, and FAT
# keeps no attributes and no ACLs.
set(other_file_systems
    */OnFileSystem.EveryRecordOrOneRecordChanged/default
    */OnFileSystem.EveryRecordOrOneRecordChanged/ext4_whole_seconds
    */OnFileSystem.EveryRecordOrOneRecordChanged/vfat */OnFileSystem.KeepsAttributesAndAcls/vfat
    */OnFileSystem.AclIsExactlyTheUserFilesAndTheLockPrivate/vfat)

# The --gtest_filter that leaves out every pattern of the lists named.
function(usrreset_leave_out out)
  set(patterns "")
  foreach(list_name ${ARGN})
    list(APPEND patterns ${${list_name}})
  endforeach()
  list(JOIN patterns ":" patterns)
  set(${out} "-${patterns}" PARENT_SCOPE)
endfunction()
usrreset_leave_out(posix_filter windows_only other_file_systems)
usrreset_leave_out(posix_unprivileged_filter windows_only root_only other_file_systems)
usrreset_leave_out(windows_filter posix_only)
usrreset_leave_out(windows_unprivileged_filter posix_only root_only)
usrreset_leave_out(root_filter root_only)
# What only an unprivileged runner can show, which the unprivileged
# registration runs where the tests run as root: left out of the plain one
# where the build is configured as root, since scripts/test.sh and CI
# configure and run the tests as one user.
set(unprivileged_only WindowsRun.DirectoryTheUserMayNotWriteIsAPermissionProblem)
execute_process(COMMAND id -u OUTPUT_VARIABLE configuring_user OUTPUT_STRIP_TRAILING_WHITESPACE)
set(runner_filter "")
if(configuring_user STREQUAL "0")
  usrreset_leave_out(runner_filter unprivileged_only)
endif()

# The manual page and README against the programs' list of outcomes.
add_test(NAME pages COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/check_pages.sh ${PROJECT_SOURCE_DIR})

add_executable(user_record_test tests/user_record_test.cc)
target_link_libraries(user_record_test PRIVATE usrreset_core GTest::gtest GTest::gtest_main)
gtest_discover_tests(user_record_test)

# The platform's rules that decide on values alone, given those values.
add_executable(platform_test tests/platform_test.cc)
target_link_libraries(platform_test PRIVATE usrreset_core GTest::gtest GTest::gtest_main)
gtest_discover_tests(platform_test)

# The run's order against a fake platform, linked in place of the real one.
add_executable(run_order_test tests/run_order_test.cc tests/fake_platform.cc src/reset_run.cc
                              common/user_record.c tests/expected_reset.cc)
target_include_directories(run_order_test PRIVATE src common ${XXHASH_INCLUDE_DIR})
target_link_libraries(run_order_test PRIVATE ${XXHASH_LIBRARY} GTest::gtest GTest::gtest_main)
gtest_discover_tests(run_order_test)

# The POSIX run's last step against a model file system, linked in place of
# the kernel's calls on names.
if(NOT WIN32)
  add_executable(last_step_model_test tests/last_step_model_test.cc tests/model_names.cc
                                      src/posix/last_step.cc)
  target_include_directories(last_step_model_test PRIVATE src src/posix common tests
                                                          ${XXHASH_INCLUDE_DIR})
  target_link_libraries(last_step_model_test PRIVATE GTest::gtest GTest::gtest_main)
  gtest_discover_tests(last_step_model_test)
endif()

# The end-to-end tests run the binary named on their command line, or this one.
add_library(test_support STATIC tests/test_support.cc tests/expected_reset.cc)
target_link_libraries(test_support PUBLIC GTest::gtest)
target_include_directories(test_support PUBLIC common src)
target_compile_definitions(test_support PRIVATE USRRESET_BINARY="$<TARGET_FILE:usrreset>"
                                           PUBLIC USRRESET_VERSION="${PROJECT_VERSION}")
add_dependencies(test_support usrreset)

# One program of end-to-end tests, a file for each subject.
add_executable(reset_run_test
               tests/run_fixtures.cc tests/basic_run_test.cc tests/command_line_test.cc
               tests/dry_run_test.cc tests/journal_test.cc tests/output_test.cc
               tests/names_test.cc tests/lock_test.cc tests/changes_during_a_run_test.cc
               tests/renames_test.cc tests/file_systems_test.cc tests/attributes_test.cc
               tests/permissions_test.cc tests/limits_test.cc)
target_link_libraries(reset_run_test PRIVATE test_support)
set(fault_env "")
if(USRRESET_SANITIZE)
  # LeakSanitizer cannot work under ptrace; the other tests still check leaks.
  set(fault_env ENVIRONMENT ASAN_OPTIONS=detect_leaks=0)
endif()
usrreset_tests(reset_run_test "" FILTER "${posix_filter}" PROPERTIES TIMEOUT 120 ${fault_env})
# Once more as an unprivileged user when the tests run as root, who passes
# every permission check; run by anyone else, the plain run is that run.
set(as_user --as-user=${USRRESET_TEST_USER})
if(configuring_user STREQUAL "0")
  usrreset_tests(reset_run_test unprivileged. ARGS ${as_user} FILTER "${posix_unprivileged_filter}"
                 PROPERTIES TIMEOUT 120 ${fault_env})
endif()

add_executable(fault_test tests/fault_test.cc)
target_link_libraries(fault_test PRIVATE test_support)
set(fault_properties LABELS faults TIMEOUT 900 ${fault_env})
usrreset_tests(fault_test "" PROPERTIES ${fault_properties})
if(configuring_user STREQUAL "0")
  usrreset_tests(fault_test unprivileged. ARGS ${as_user} FILTER "${root_filter}"
                 PROPERTIES ${fault_properties})
endif()
find_program(STRACE strace)
if(NOT STRACE)
  message(STATUS "The fault tests will skip: they need strace (apt-get install strace)")
endif()

# The same end-to-end tests against the Windows build, run by Wine, whose
# own command interpreter carries out the backup: as whoever runs the
# tests, and as an unprivileged user too, since only then does Wine enforce
# the read-only attribute.
find_program(WINE wine)
if(NOT USRRESET_WINDOWS)
  # Turned off on purpose: nothing to say.
elseif(TARGET usrreset_windows AND WINE)
  set(wine_server ${PROJECT_SOURCE_DIR}/cmake/wine_server.sh)
  set(windows_exe ${windows_dir}/usrreset.exe)
  add_test(NAME windows.start COMMAND ${wine_server} start)
  add_test(NAME windows.stop COMMAND ${wine_server} stop)
  set_tests_properties(windows.start windows.stop PROPERTIES
                       ENVIRONMENT WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix LABELS windows)
  set_tests_properties(windows.start PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
  set_tests_properties(windows.stop PROPERTIES FIXTURES_CLEANUP wine)
  # With the situations only Windows has, which need the stand-ins built beside it.
  add_executable(windows_test tests/windows_test.cc)
  target_link_libraries(windows_test PRIVATE test_support)
  set(reset_run_test_filter "${windows_filter}")
  set(reset_run_test_unprivileged_filter "${windows_unprivileged_filter}")
  set(windows_test_filter "${runner_filter}")
  set(windows_test_unprivileged_filter "${root_filter}")
  foreach(program reset_run_test windows_test)
    usrreset_tests(${program} windows.
                   ARGS env WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix WINEDEBUG=-all ${WINE}
                        ${windows_exe}
                   FILTER "${${program}_filter}"
                   PROPERTIES LABELS windows FIXTURES_REQUIRED wine TIMEOUT 300)
  endforeach()
  # The tests' own rule for a run Wine failed, with stand-ins for Wine.
  add_executable(support_test tests/support_test.cc)
  target_link_libraries(support_test PRIVATE test_support)
  usrreset_tests(support_test windows. ARGS ${WINE} ${windows_exe} PROPERTIES LABELS windows)

  if(configuring_user STREQUAL "0")
    # The test user's prefix is this build directory's own too, so that two
    # test runs on one machine never share a server. The build directory may
    # be out of that user's reach (a clone in root's home): the prefix is
    # under /tmp, named for the build directory.
    string(MD5 build_key "${CMAKE_BINARY_DIR}")
    string(SUBSTRING "${build_key}" 0 16 build_key)
    set(unprivileged_prefix /tmp/usrreset-wine-${USRRESET_TEST_USER}-${build_key})
    add_test(NAME windows_unprivileged.start COMMAND ${wine_server} ${as_user} start)
    add_test(NAME windows_unprivileged.stop COMMAND ${wine_server} ${as_user} stop)
    set_tests_properties(windows_unprivileged.start PROPERTIES FIXTURES_SETUP wine_unprivileged
                                                               TIMEOUT 300)
    set_tests_properties(windows_unprivileged.stop PROPERTIES FIXTURES_CLEANUP wine_unprivileged)
    set_tests_properties(windows_unprivileged.start windows_unprivileged.stop PROPERTIES
                         ENVIRONMENT WINEPREFIX=${unprivileged_prefix} LABELS windows)
    foreach(program reset_run_test windows_test)
      usrreset_tests(${program} windows_unprivileged.
                     ARGS ${as_user} env WINEPREFIX=${unprivileged_prefix} WINEDEBUG=-all ${WINE}
                          ${windows_exe}
                     FILTER "${${program}_unprivileged_filter}"
                     PROPERTIES LABELS windows FIXTURES_REQUIRED wine_unprivileged TIMEOUT 300)
    endforeach()
  endif()
else()
  message(STATUS "The Windows tests will skip: they need g++-mingw-w64-x86-64 and wine")
  add_test(NAME windows COMMAND ${CMAKE_COMMAND} -E echo
           "[  SKIPPED ] the Windows tests need g++-mingw-w64-x86-64 and wine (apt-get install g++-mingw-w64-x86-64 wine wine64)")
  set_tests_properties(windows PROPERTIES LABELS windows SKIP_REGULAR_EXPRESSION "${skipped}")
endif()
