# The Debian package: `cpack -G DEB` in a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr (scripts/package.sh does both) makes
# vola_<version>_<arch>.deb of everything `cmake --install` installs: the
# library, its headers, pkg-config file and CMake package, the tool and its
# man page, the Python package and the shell completions.
set(VOLA_PACKAGE_MAINTAINER "vola developers <vola@invalid>" CACHE STRING
  "The Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME vola)
set(CPACK_PACKAGE_VENDOR "vola")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VOLA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "TIM, BMP, SGI, TIFF, ILBM, TPX, PNG and JPEG pictures: library, tool and Python package")
set(CPACK_PACKAGE_DESCRIPTION
  "libvola reads and writes TIM (4- and 8-bit CLUT pictures with any number of
CLUT rows, 15-bit direct colour, 24-bit, frame-buffer positions and STP bits),
Windows BMP, SGI RGB, TIFF, IFF ILBM, TPX and PNG files, and reads JPEG, through
a flat C interface. The package holds the library with its headers,
pkg-config file and CMake package, the vola command-line tool with its manual
page and bash and zsh completions, and the vola Python package.")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries it links (libtiff6, libspng0, libjpeg62-turbo, the C and C++
# runtimes) come from dpkg-shlibdeps, with the versions it was built
# against; the Python package needs Python 3 and NumPy.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, python3-numpy")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-pil")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
# A shlibs file, so packages built against this one depend on it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

# postinst compiles the Python package and runs ldconfig; prerm takes away
# the compiled files, which dpkg does not list; CPack's postrm runs ldconfig.
if(IS_ABSOLUTE "${VOLA_PYTHON_INSTALL_DIR}")
  set(VOLA_DEB_PYTHON_DIR "${VOLA_PYTHON_INSTALL_DIR}/vola")
elseif(VOLA_PYTHON_INSTALL_DIR)
  set(VOLA_DEB_PYTHON_DIR "${CMAKE_INSTALL_PREFIX}/${VOLA_PYTHON_INSTALL_DIR}/vola")
else()
  set(VOLA_DEB_PYTHON_DIR "")
endif()
foreach(script postinst prerm)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/deb/${script}.in ${CMAKE_CURRENT_BINARY_DIR}/deb/${script} @ONLY)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${CMAKE_CURRENT_BINARY_DIR}/deb/postinst;${CMAKE_CURRENT_BINARY_DIR}/deb/prerm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
