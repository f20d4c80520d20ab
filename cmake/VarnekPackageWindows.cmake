# The Windows package (cpack -G ZIP from the windows build): one folder with the gateway, the
# three tools, the example parameter file with Windows paths and the documentation.
#
#   varnek-<version>-win64/
#     varnek.exe varnekctl.exe bdeterm.exe bookingsim.exe
#     varnek.ini            examples/varnek-windows.ini
#     README.md  docs/*.md
set(CPACK_PACKAGE_NAME varnek)
set(CPACK_PACKAGE_VENDOR "VARNEK")
set(CPACK_SYSTEM_NAME win64)
set(CPACK_GENERATOR ZIP)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
# The build keeps its debug information for the tests' stack traces; the package needs none.
set(CPACK_STRIP_FILES ON)

install(TARGETS varnek RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/examples/varnek-windows.ini DESTINATION . RENAME varnek.ini)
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
