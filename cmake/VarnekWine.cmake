# Running the Windows build's programs under Wine: every test executable (and the discovery of
# its tests) goes through build/<preset>/wine/run, which gives it the build's own Wine prefix.
#
# The prefix lives in the build folder so that a test run never touches the user's ~/.wine and
# a fresh build starts from a fresh prefix. Creating it takes seconds (wineboot); after that a
# program starts in milliseconds as long as a wineserver for the prefix runs, which is why the
# tests hold one open from the first to the last test (tests/CMakeLists.txt: the "wine" fixture).
find_program(VARNEK_WINE NAMES wine wine64 REQUIRED)
find_program(VARNEK_WINESERVER NAMES wineserver REQUIRED)

set(VARNEK_WINE_DIR ${PROJECT_BINARY_DIR}/wine)
set(VARNEK_WINEPREFIX ${VARNEK_WINE_DIR}/prefix)
# What the prefix's D: drive shows; the gateway's default paths (D:\COMM\...) lie in it.
set(VARNEK_WINE_DRIVE_D ${VARNEK_WINE_DIR}/drive-d)

# Debian's Wine has no preloader, so nothing keeps its loader's heap off the page at 0x7ffe0000
# that every Windows program needs at that fixed address. The heap starts anywhere in the
# gigabyte above the loader (0x7d000000), and about one start in a few thousand it covers that
# page: the program then ends with status 1 before it is loaded, without a word. Without
# address randomization the heap starts right after the loader, 50 MB below the page, every time.
# The personality is inherited, so every program started under Wine (a test's child, a service
# of Wine's service manager) starts the same way. build/<preset>/wine/wine is that start, for
# every script that starts Wine: the run wrapper below, the Wine fixture, the installer's round,
# the benchmarks. Where the machine refuses the personality (some container sandboxes do), Wine
# starts as before and the warning says what that costs.
execute_process(COMMAND setarch -R true RESULT_VARIABLE varnek_setarch OUTPUT_QUIET ERROR_QUIET)
if(varnek_setarch EQUAL 0)
    set(varnek_norandom "setarch -R ")
else()
    set(varnek_norandom "")
    message(WARNING "setarch -R is refused here: about one Wine start in a few thousand may end "
                    "with status 1 before the program runs (cmake/VarnekWine.cmake)")
endif()
set(VARNEK_WINE_LAUNCHER ${VARNEK_WINE_DIR}/wine)
file(WRITE ${VARNEK_WINE_LAUNCHER}
     "#!/bin/sh\n"
     "# Wine as this build's tests start it: without address randomization where the machine\n"
     "# allows it (cmake/VarnekWine.cmake says why).\n"
     "exec ${varnek_norandom}'${VARNEK_WINE}' \"$@\"\n")
file(CHMOD ${VARNEK_WINE_LAUNCHER} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# -all: Wine's own diagnostics would mix with the programs' standard error that tests compare.
# err+module alone stays on: it speaks only when a program cannot be loaded or started, and then
# its lines are the only account of a test that ended before its first word. For the same
# reason a failing status is named on standard error, which only ctest reads: a test that
# fails without a word then shows at least how Wine ended it.
# mscoree and mshtml off: the prefix is created without asking for Mono and Gecko.
file(WRITE ${VARNEK_WINE_DIR}/run
     "#!/bin/sh\n"
     "# Runs a program of this build under Wine in the build's own prefix.\n"
     "WINEPREFIX='${VARNEK_WINEPREFIX}' WINEDEBUG=-all,err+module \\\n"
     "    WINEDLLOVERRIDES='mscoree,mshtml=' '${VARNEK_WINE_LAUNCHER}' \"$@\"\n"
     "status=$?\n"
     "[ \"$status\" -eq 0 ] || echo \"wine/run: $1 ended with status $status\" >&2\n"
     "exit \"$status\"\n")
file(CHMOD ${VARNEK_WINE_DIR}/run PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VARNEK_WINE_DIR}/run)

# Tests are listed when ctest starts, not after each link: a build then needs no Wine at all,
# and a cold prefix is made once, inside the generous discovery time-outs of the test lists.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
