# The Windows package (cpack -G ZIP from the windows build): one folder with the gateway, the
# three tools, the example parameter file with Windows paths and the documentation.
#
#   VARNEK/               (varnek-<version>-win64.zip; unpacked into C:\ it is C:\VARNEK\)
#     varnek.exe varnekctl.exe bdeterm.exe bookingsim.exe
#     varnek.ini            examples/varnek-windows.ini
#     examples/download/    FEHL and GRUND to start from
#     README.md  docs/*.md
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
