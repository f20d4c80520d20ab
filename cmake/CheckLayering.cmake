cmake_minimum_required(VERSION 3.25)
# The house's layering, checked on the sources: each folder may include only from the folders
# below it, so that no arrow points back up. Run as `cmake -DSOURCE_DIR=... -P CheckLayering.cmake`.
#
#   core/        -> connections terminals journal counters config extern
#   connections/ -> terminals journal counters config extern
#   terminals/   -> journal counters config extern
#   journal/     -> counters extern
#   counters/    -> extern
#   config/      -> extern
#   extern/      -> extern (each layer its own header and the others' headers)
#   tools/       -> tools core connections terminals journal counters config extern
#   packaging/   -> packaging (the installer's steps make their own system calls: a platform folder)
#
# And inside extern/: a library's private headers (its os.h, the headers of its posix/ and win32/
# backends) are included from that library alone, wherever the includer lies.
set(allowed_core core connections terminals journal counters config extern)
set(allowed_connections connections terminals journal counters config extern)
set(allowed_terminals terminals journal counters config extern)
# The counters share the journal's floor: everything that counts reaches them, the journal's
# lost lines too, and they reach nothing of the gateway's own.
set(allowed_journal journal counters extern)
set(allowed_counters counters extern)
set(allowed_config config extern)
set(allowed_extern extern)
set(allowed_tools tools core connections terminals journal counters config extern)
set(allowed_packaging packaging)

set(violations "")
foreach(folder core connections terminals journal counters config extern tools packaging)
    file(GLOB_RECURSE sources ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cpp)
    foreach(source IN LISTS sources)
        file(STRINGS ${source} includes REGEX "^#include \"[^\"]+\"")
        foreach(line IN LISTS includes)
            string(REGEX REPLACE "^#include \"([^\"/]+)/.*$" "\\1" top "${line}")
            if(top STREQUAL line)
                continue()  # a header beside the source, without a folder
            endif()
            if(NOT top IN_LIST allowed_${folder})
                file(RELATIVE_PATH shown ${SOURCE_DIR} ${source})
                list(APPEND violations "${shown}: ${line}")
            endif()
        endforeach()
    endforeach()
endforeach()

# A library's private headers, from outside that library.
set(private_violations "")
set(everything core connections terminals journal counters config extern tools packaging)
list(TRANSFORM everything APPEND "/*.h" OUTPUT_VARIABLE globs_h)
list(TRANSFORM everything APPEND "/*.cpp" OUTPUT_VARIABLE globs_cpp)
list(TRANSFORM globs_h PREPEND "${SOURCE_DIR}/")
list(TRANSFORM globs_cpp PREPEND "${SOURCE_DIR}/")
file(GLOB_RECURSE all_sources ${globs_h} ${globs_cpp})
foreach(source IN LISTS all_sources)
    file(RELATIVE_PATH shown ${SOURCE_DIR} ${source})
    file(STRINGS ${source} includes REGEX "^#include \"extern/[^/\"]+/(os\\.h|posix/|win32/)")
    foreach(line IN LISTS includes)
        string(REGEX REPLACE "^#include \"(extern/[^/\"]+)/.*$" "\\1" library "${line}")
        if(NOT shown MATCHES "^${library}/")
            list(APPEND private_violations "${shown}: ${line}")
        endif()
    endforeach()
endforeach()

if(violations)
    list(JOIN violations "\n  " text)
    message(FATAL_ERROR "includes that point back up:\n  ${text}")
endif()
if(private_violations)
    list(JOIN private_violations "\n  " text)
    message(FATAL_ERROR "includes of another library's private header:\n  ${text}")
endif()
message(STATUS "layering: every include points down, and no library's private header is used "
               "outside it")

# Every file and environment call of the gateway goes through the kernel layer (extern/kernel),
# where it has its fault point and its Windows rules: no <filesystem>, fopen or getenv in the
# gateway's own folders. A quoted text (a log message that names fopen()) and a comment line
# are no call.
set(system_calls "")
foreach(folder core connections terminals journal counters config)
    file(GLOB_RECURSE sources ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cpp)
    foreach(source IN LISTS sources)
        file(STRINGS ${source} calls
             REGEX "^#include <filesystem>|(^|[^A-Za-z0-9_\"])(fopen|getenv)[ \t]*\\(")
        list(FILTER calls EXCLUDE REGEX "^[ \t]*//")
        foreach(line IN LISTS calls)
            file(RELATIVE_PATH shown ${SOURCE_DIR} ${source})
            string(STRIP "${line}" line)
            if(line STREQUAL "")
                continue()  # what followed a semicolon, which splits the line in the list
            endif()
            list(APPEND system_calls "${shown}: ${line}")
        endforeach()
    endforeach()
endforeach()
if(system_calls)
    list(JOIN system_calls "\n  " text)
    message(FATAL_ERROR "file or environment calls past the kernel layer:\n  ${text}")
endif()
message(STATUS "layering: every file and environment call goes through the kernel layer")
