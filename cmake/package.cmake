# The Debian package, made by CPack from the install rules of
# cmake/install.cmake: `scripts/package.sh` configures, builds what the
# package holds and runs CPack. The service unit is installed and left
# disabled; the files of /etc/veskorin/ are conffiles, which dpkg keeps
# when they were edited, and the maintainer scripts (dist/package/) only
# move the files of the names before this release to the present ones.

set(VESKORIN_MAINTAINER "veskorin developers <veskorin@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

# Everything the package holds, so that a package build need not build the
# tests and benchmarks.
add_custom_target(veskorin_packaged)
foreach(target veskorin veskorind veskorin-bridge man_veskorin man_veskorind man_veskorin-bridge)
  if(TARGET ${target})
    add_dependencies(veskorin_packaged ${target})
  endif()
endforeach()

# A native package keeps its changelog and copyright beside its examples.
set(VESKORIN_PACKAGE_DIR ${PROJECT_BINARY_DIR}/package)
string(TIMESTAMP VESKORIN_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP VESKORIN_YEAR "%Y" UTC)
file(WRITE ${VESKORIN_PACKAGE_DIR}/changelog
     "veskorin (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
     "  * Release ${PROJECT_VERSION}.\n\n"
     " -- ${VESKORIN_MAINTAINER}  ${VESKORIN_CHANGELOG_DATE}\n")
add_custom_command(
  OUTPUT ${VESKORIN_PACKAGE_DIR}/changelog.gz
  COMMAND gzip -9nkf ${VESKORIN_PACKAGE_DIR}/changelog
  DEPENDS ${VESKORIN_PACKAGE_DIR}/changelog
  VERBATIM)
add_custom_target(veskorin_changelog ALL DEPENDS ${VESKORIN_PACKAGE_DIR}/changelog.gz)
add_dependencies(veskorin_packaged veskorin_changelog)
file(WRITE ${VESKORIN_PACKAGE_DIR}/copyright
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: veskorin\n\n"
     "Files: *\n"
     "Copyright: ${VESKORIN_YEAR} the veskorin developers\n"
     "License: none-stated\n"
     " No license has been stated for this software.\n")
install(FILES ${VESKORIN_PACKAGE_DIR}/changelog.gz ${VESKORIN_PACKAGE_DIR}/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veskorin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VESKORIN_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "IPv4 address-range lists for the packet filter, live and on captures")
set(CPACK_PACKAGE_DESCRIPTION "\
veskorin keeps numbered lists of IPv4 address ranges for the packet filter.
A rule matches packets whose source or destination address is, or is not,
in a list, or learns a packet's address into a list for a time that every
further packet renews; a control program adds and deletes static ranges,
and every learned and expired address is announced to listeners.

This package holds veskorin, which replays packet captures through a rule
set and talks to the daemon, and the daemon veskorind, which filters the
kernel's queued packets, and veskorin-bridge, which keeps a router's lists
equal to a fleet's shared lists on a NATS JetStream server. The service
units are installed but not enabled.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(TARGET veskorind)
  set(VESKORIN_CONTROL_CONFFILES "")
  foreach(file ${VESKORIN_CONFFILES})
    string(APPEND VESKORIN_CONTROL_CONFFILES "/etc/veskorin/${file}\n")
  endforeach()
  file(WRITE ${VESKORIN_PACKAGE_DIR}/conffiles ${VESKORIN_CONTROL_CONFFILES})
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      ${VESKORIN_PACKAGE_DIR}/conffiles ${PROJECT_SOURCE_DIR}/dist/package/preinst
      ${PROJECT_SOURCE_DIR}/dist/package/postinst ${PROJECT_SOURCE_DIR}/dist/package/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
