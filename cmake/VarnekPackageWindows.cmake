# The Windows package (cpack -G ZIP from the windows build): one folder with the gateway, the
# three tools, the example parameter file with Windows paths and the documentation.
#
#   VARNEK/               (varnek-<version>-win64.zip; unpacked into C:\ it is C:\VARNEK\)
#     varnek.exe varnekctl.exe bdeterm.exe bookingsim.exe
#     varnek.ini            examples/varnek-windows.ini
#     examples/download/    FEHL and GRUND to start from
#     README.md  docs/*.md
#     docs/monitoring/      the monitoring kit: alert rules, their tests, the dashboard
set(CPACK_PACKAGE_NAME varnek)
set(CPACK_PACKAGE_VENDOR "VARNEK")
set(CPACK_SYSTEM_NAME win64)
set(CPACK_GENERATOR ZIP)
# The folder inside is the one the guide names, so that unpacking into C:\ gives C:\VARNEK\ as
# it stands; the archive keeps its version in its own name.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_PACKAGING_INSTALL_PREFIX /VARNEK)
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
# The build keeps its debug information for the tests' stack traces; the package needs none.
set(CPACK_STRIP_FILES ON)

install(TARGETS varnek RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/examples/varnek-windows.ini DESTINATION . RENAME varnek.ini)
install(FILES ${PROJECT_SOURCE_DIR}/examples/download/FEHL
              ${PROJECT_SOURCE_DIR}/examples/download/GRUND DESTINATION examples/download)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION docs FILES_MATCHING PATTERN "*.md")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/packaging/monitoring/ DESTINATION docs/monitoring)

# The tools' folders are read after this file; their targets are installed once all is read.
function(varnek_install_windows_tools)
    foreach(tool varnekctl bdeterm bookingsim)
        if(TARGET ${tool})
            install(TARGETS ${tool} RUNTIME DESTINATION .)
        endif()
    endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL varnek_install_windows_tools)

include(CPack)

# The installer: `cmake --build --preset windows --target msi` writes
# build/windows/varnek-<version>-x64.msi with wixl and msibuild (Debian packages wixl and
# msitools) from packaging/windows/varnek.wxs.in (packaging/windows/build-msi.sh). The programs are staged stripped, as in the ZIP; the
# documentation's components are listed here, one per page, since wixl has no harvesting.
set(varnek_msi_stage ${PROJECT_BINARY_DIR}/msi)
set(varnek_msi ${PROJECT_BINARY_DIR}/varnek-${PROJECT_VERSION}-x64.msi)
file(GLOB varnek_msi_docs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
set(DOC_COMPONENTS "")
set(DOC_REFS "")
foreach(doc ${varnek_msi_docs})
    get_filename_component(doc_name ${doc} NAME)
    string(MAKE_C_IDENTIFIER "doc_${doc_name}" doc_id)
    # A component GUID must stay the same for the same file across versions: it is derived
    # from the file's name.
    string(UUID doc_guid NAMESPACE 6F1D8A52-3C4B-4E7A-9B0D-5A2E8C71F304 NAME ${doc_name} TYPE SHA1
           UPPER)
    string(APPEND DOC_COMPONENTS
           "      <Component Id=\"${doc_id}\" Guid=\"${doc_guid}\" Win64=\"yes\">\n"
           "        <File Id=\"${doc_id}\" Name=\"${doc_name}\" Source=\"docs/${doc_name}\" KeyPath=\"yes\"/>\n"
           "      </Component>\n")
    string(APPEND DOC_REFS "      <ComponentRef Id=\"${doc_id}\"/>\n")
endforeach()
# The monitoring kit in docs\monitoring, as in the ZIP.
file(GLOB varnek_msi_kit CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/monitoring/*)
string(APPEND DOC_COMPONENTS "      <Directory Id=\"MONITORINGDIR\" Name=\"monitoring\">\n")
foreach(kit ${varnek_msi_kit})
    get_filename_component(kit_name ${kit} NAME)
    string(MAKE_C_IDENTIFIER "kit_${kit_name}" kit_id)
    string(UUID kit_guid NAMESPACE 6F1D8A52-3C4B-4E7A-9B0D-5A2E8C71F304 NAME monitoring/${kit_name}
           TYPE SHA1 UPPER)
    string(APPEND DOC_COMPONENTS
           "        <Component Id=\"${kit_id}\" Guid=\"${kit_guid}\" Win64=\"yes\">\n"
           "          <File Id=\"${kit_id}\" Name=\"${kit_name}\" Source=\"monitoring/${kit_name}\" KeyPath=\"yes\"/>\n"
           "        </Component>\n")
    string(APPEND DOC_REFS "      <ComponentRef Id=\"${kit_id}\"/>\n")
endforeach()
string(APPEND DOC_COMPONENTS "      </Directory>\n")
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/varnek.wxs.in ${varnek_msi_stage}/varnek.wxs
               @ONLY)

# The installer's own steps (packaging/windows/*.cpp): a DLL that goes into the package's Binary
# table, never installed. Linked statically like the programs, so that it needs nothing the
# system does not have. Its Win32 calls are its own (packaging/windows is a platform folder):
# it uses nothing of the gateway's layers.
add_library(varnek_setup SHARED ${PROJECT_SOURCE_DIR}/packaging/windows/accounts.cpp
                                ${PROJECT_SOURCE_DIR}/packaging/windows/datafolder.cpp
                                ${PROJECT_SOURCE_DIR}/packaging/windows/service_actions.cpp)
set_target_properties(varnek_setup PROPERTIES OUTPUT_NAME varnek-setup PREFIX "")
target_include_directories(varnek_setup PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(varnek_setup PRIVATE varnek_warnings -lmsi -ladvapi32 -lntdll)
target_link_options(varnek_setup PRIVATE -static -static-libgcc -static-libstdc++)

set(varnek_msi_programs varnek varnekctl bdeterm bookingsim)
# wixl takes the files by paths relative to the folder it runs in: everything is staged there.
set(varnek_msi_stage_commands
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/docs ${varnek_msi_stage}/docs
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/packaging/monitoring
            ${varnek_msi_stage}/monitoring
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/README.md
            ${PROJECT_SOURCE_DIR}/examples/varnek-windows.ini ${varnek_msi_stage}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${varnek_msi_stage}/download
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/examples/download/FEHL
            ${PROJECT_SOURCE_DIR}/examples/download/GRUND ${varnek_msi_stage}/download)
foreach(program ${varnek_msi_programs})
    list(APPEND varnek_msi_stage_commands COMMAND ${CMAKE_STRIP} -o
         ${varnek_msi_stage}/${program}.exe $<TARGET_FILE:${program}>)
endforeach()
list(APPEND varnek_msi_stage_commands COMMAND ${CMAKE_STRIP} -o
     ${varnek_msi_stage}/varnek-setup.dll $<TARGET_FILE:varnek_setup>)
add_custom_command(
    OUTPUT ${varnek_msi}
    ${varnek_msi_stage_commands}
    COMMAND sh ${PROJECT_SOURCE_DIR}/packaging/windows/build-msi.sh ${varnek_msi_stage}
            ${varnek_msi}
    DEPENDS ${varnek_msi_programs} varnek_setup ${varnek_msi_stage}/varnek.wxs ${varnek_msi_docs}
            ${varnek_msi_kit}
            ${PROJECT_SOURCE_DIR}/examples/varnek-windows.ini ${PROJECT_SOURCE_DIR}/README.md
            ${PROJECT_SOURCE_DIR}/examples/download/FEHL ${PROJECT_SOURCE_DIR}/examples/download/GRUND
            ${PROJECT_SOURCE_DIR}/packaging/windows/build-msi.sh
    COMMENT "Building the installer ${varnek_msi}"
    VERBATIM)
# Part of the normal build where the two tools are there (the installer's test needs it); the
# target exists either way and names what is missing.
find_program(VARNEK_WIXL wixl)
find_program(VARNEK_MSIBUILD msibuild)
if(VARNEK_WIXL AND VARNEK_MSIBUILD)
    add_custom_target(msi ALL DEPENDS ${varnek_msi})
else()
    add_custom_target(msi COMMAND ${CMAKE_COMMAND} -E echo
                              "the installer needs wixl and msibuild (Debian: wixl msitools)"
                      COMMAND ${CMAKE_COMMAND} -E false)
endif()
