# Shared build settings: warnings, sanitizers, and the two builds of each outside layer.

if(NOT EXISTS ${PROJECT_BINARY_DIR}/varnek_empty.cpp)
    file(WRITE ${PROJECT_BINARY_DIR}/varnek_empty.cpp "// placeholder for a library without sources\n")
endif()

add_library(varnek_warnings INTERFACE)
target_compile_options(varnek_warnings INTERFACE -Wall -Wextra)
option(VARNEK_WERROR "Treat warnings as errors" OFF)
if(VARNEK_WERROR)
    target_compile_options(varnek_warnings INTERFACE -Werror)
endif()
# The include root is the repository: "config/keyini.h", "extern/mirlan/mirlan.h".
target_include_directories(varnek_warnings INTERFACE ${PROJECT_SOURCE_DIR})

if(VARNEK_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
elseif(VARNEK_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(NOT VARNEK_SANITIZE STREQUAL "")
    message(FATAL_ERROR "VARNEK_SANITIZE must be empty, address or thread")
endif()

# Hardening of the builds that ship: stack protector, FORTIFY, stack-clash probes, full RELRO
# (the GOT read-only after the dynamic linker has bound every symbol at start), and PIE. Only
# without a sanitizer or the fuzzer, which bring their own checks (FORTIFY's checked copies
# would hide overflows from AddressSanitizer's interceptors), and only for Linux and ELF: the
# linker options mean nothing to a Windows toolchain. FORTIFY needs the optimiser; a Debug
# build without a sanitizer gets everything else. tests/packaging checks the result.
#
# The Windows build (mingw-w64) gets what that toolchain offers: the stack protector and
# FORTIFY, whose checks come from its libssp (linked statically, like the rest, through the
# driver's -fstack-protector-strong at the link), beside the PE flags its linker sets by default
# (ASLR with high entropy, DEP). No stack-clash probes: Windows probes every new stack page
# itself (__chkstk). tests/packaging/check_hardening_windows.sh checks the programs.
set(VARNEK_HARDENED OFF)
set(VARNEK_HARDENED_WINDOWS OFF)
if(VARNEK_SANITIZE STREQUAL "" AND NOT VARNEK_BUILD_FUZZ AND CMAKE_SYSTEM_NAME STREQUAL "Linux"
   AND CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
    set(VARNEK_HARDENED ON)
    add_compile_options(-fstack-protector-strong -fstack-clash-protection
                        "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
    add_link_options(LINKER:-z,relro,-z,now)
    include(CheckPIESupported)
    check_pie_supported()
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
elseif(VARNEK_SANITIZE STREQUAL "" AND NOT VARNEK_BUILD_FUZZ AND WIN32 AND MINGW)
    set(VARNEK_HARDENED_WINDOWS ON)
    add_compile_options(-fstack-protector-strong
                        "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
    add_link_options(-fstack-protector-strong)
endif()

if(VARNEK_BUILD_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "The fuzz targets need clang (libFuzzer)")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()

# varnek_library(NAME SOURCES...): a static library of the service with the house warnings.
# A test's label list ("a;b") does not survive gtest_discover_tests' PROPERTIES: give each test
# executable one label ("threads" for those that also run under ThreadSanitizer).
function(varnek_library name)
    set(sources ${ARGN})
    if(NOT sources)
        # A folder whose code has not landed yet still gives a library to link against.
        set(sources ${PROJECT_BINARY_DIR}/varnek_empty.cpp)
    endif()
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC varnek_warnings)
endfunction()

# varnek_extern_layer(NAME SOURCES...): an outside layer in two builds.
#   NAME_api     headers only; the service's own libraries link this, never a backend.
#   NAME         the backend the gateway ships.
#   NAME_faulty  the same backend with VARNEK_FAULT_INJECTION, so that tests can make its
#                calls fail on cue (extern/faults/faults.h). Never linked into a shipped binary.
# Executables pick one of the two with varnek_link_extern().
function(varnek_extern_layer name)
    set(sources ${ARGN})
    if(NOT sources)
        set(sources ${PROJECT_BINARY_DIR}/varnek_empty.cpp)
    endif()
    add_library(${name}_api INTERFACE)
    # The backend that the executable being linked chose (varnek_link_extern) follows every
    # library that uses the layer, however far down the service's libraries it is reached:
    # a static library linked through another one lands after the backends on the link line.
    target_link_libraries(${name}_api INTERFACE varnek_warnings
                          "$<TARGET_PROPERTY:VARNEK_BACKEND_${name}>")
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC ${name}_api varnek_faults)
    add_library(${name}_faulty STATIC ${sources})
    target_link_libraries(${name}_faulty PUBLIC ${name}_api varnek_faults)
    target_compile_definitions(${name}_faulty PRIVATE VARNEK_FAULT_INJECTION=1)
endfunction()

# varnek_link_extern(TARGET [FAULTY]): link every outside layer's backend into an executable.
# Call it after the service libraries are linked: the service libraries reach the layers only
# through *_api, so the static backends must come after them on the link line.
function(varnek_link_extern target)
    set(suffix "")
    if("FAULTY" IN_LIST ARGN)
        set(suffix "_faulty")
    endif()
    foreach(layer mirlan duvrok kernel)
        set_property(TARGET ${target} PROPERTY VARNEK_BACKEND_${layer} ${layer}${suffix})
        target_link_libraries(${target} PRIVATE ${layer}${suffix})
    endforeach()
endfunction()

# varnek_add_subdirectories(): adds every direct subfolder that has a CMakeLists.txt, so that
# each area (tests/config, tools/bdeterm, ...) owns its own build file.
function(varnek_add_subdirectories)
    file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
         ${CMAKE_CURRENT_SOURCE_DIR}/*)
    list(SORT children)
    foreach(child IN LISTS children)
        if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
            add_subdirectory(${child})
        endif()
    endforeach()
endfunction()
