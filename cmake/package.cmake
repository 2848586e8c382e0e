# SPDX-License-Identifier: MIT
# Debian packages with `cpack -G DEB` in the build tree: corvek (the programs, the udev rules,
# the usb-storage quirk and their pages) and corvek-emulate (the emulated adapter).

# Each package's copyright (the licence in Debian's format) and changelog, in share/doc/PACKAGE.
# corvek_package_docs(<package> <component>)
function(corvek_package_docs package component)
  set(dir ${PROJECT_BINARY_DIR}/doc/${package})
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
  string(REGEX REPLACE "^MIT License\n\n[^\n]*\n\n" "" licence "${licence}")
  string(REGEX REPLACE "\n\n" "\n.\n" licence "${licence}")
  string(REGEX REPLACE "\n([^\n])" "\n \\1" licence "\n${licence}")
  file(READ ${PROJECT_SOURCE_DIR}/cmake/copyright.in copyright)
  string(STRIP "${copyright}" copyright)
  file(WRITE ${dir}/copyright "${copyright}${licence}")
  set(CORVEK_DOC_PACKAGE ${package})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/changelog.in ${dir}/changelog @ONLY)
  add_custom_command(OUTPUT ${dir}/changelog.gz
    COMMAND gzip -9 -n -c ${dir}/changelog > ${dir}/changelog.gz
    DEPENDS ${dir}/changelog VERBATIM)
  add_custom_target(corvek_doc_${package} ALL DEPENDS ${dir}/changelog.gz)
  install(FILES ${dir}/copyright ${dir}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endfunction()

corvek_package_docs(corvek Runtime)
if(CORVEK_BUILD_EMULATOR)
  corvek_package_docs(corvek-emulate Emulator)
endif()

set(CPACK_PACKAGE_NAME corvek)
set(CPACK_PACKAGE_VENDOR "The corvek developers")
set(CPACK_PACKAGE_CONTACT "The corvek developers <corvek@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime)
if(CORVEK_BUILD_EMULATOR)
  list(APPEND CPACK_COMPONENTS_ALL Emulator)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME corvek)
set(CPACK_DEBIAN_EMULATOR_PACKAGE_NAME corvek-emulate)
set(CPACK_DEBIAN_EMULATOR_PACKAGE_SECTION devel)
# The emulator runs its command under umockdev's preload library, which dpkg-shlibdeps cannot
# see: it is loaded by path, not linked.
set(CPACK_DEBIAN_EMULATOR_PACKAGE_DEPENDS umockdev)
set(CPACK_DEBIAN_EMULATOR_PACKAGE_SUGGESTS "corvek, valgrind")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "corvek-access-test checks that a first-generation (mass-storage) USB debug
adapter for ARM Cortex-M microcontrollers and its target can be reached;
flash-opts-check checks the flash tool's option parser. With udev rules for
the adapter and its usb-storage quirk.")
set(CPACK_COMPONENT_EMULATOR_DESCRIPTION
  "corvek-emulate runs an unmodified libusb program against an emulated
first-generation USB debug adapter and Cortex-M target, on umockdev.")
include(CPack)
