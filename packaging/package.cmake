# Installation layout and packages.
#
#   cmake --install build --prefix P      P/bin/mtls-probe, P/share/man/man1/mtls-probe.1
#   scripts/package                       the Debian package and the portable file (out/)
#
# MTLS_DEB_LAYOUT lays the files out as a Debian package wants them: the manual page
# and the changelog compressed with gzip -9n (no name, no time stamp, so the package
# is reproducible), the copyright file and the changelog under share/doc/mtls-probe.

option(MTLS_DEB_LAYOUT "install the Debian package's layout (compressed manual page, copyright, changelog)" OFF)
set(MTLS_PACKAGE_MAINTAINER "mtls-probe developers <mtls-probe@example.org>"
    CACHE STRING "the Maintainer field of the Debian package")

# The licence, by its SPDX identifier. LICENSE holds its text; the Debian package
# carries it as packaging/copyright (DEP-5), whose License fields must name it.
set(MTLS_LICENSE Apache-2.0)
set(MTLS_LICENSE_FILE ${PROJECT_SOURCE_DIR}/LICENSE)

set(man_page ${PROJECT_BINARY_DIR}/mtls-probe.1)
set(changelog ${PROJECT_SOURCE_DIR}/packaging/changelog)
set(copyright ${PROJECT_SOURCE_DIR}/packaging/copyright)

if(MTLS_DEB_LAYOUT)
  # The changelog keeps the history; its newest entry must be this version.
  file(STRINGS ${changelog} changelog_head LIMIT_COUNT 1)
  if(NOT changelog_head MATCHES "^${PROJECT_NAME} \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/changelog: the newest entry is \"${changelog_head}\", "
                        "not version ${PROJECT_VERSION}; add an entry for it")
  endif()
  # The first License field is that of "Files: *", our own code.
  file(STRINGS ${copyright} copyright_licenses REGEX "^License:")
  list(GET copyright_licenses 0 own_license)
  if(NOT own_license STREQUAL "License: ${MTLS_LICENSE}")
    message(FATAL_ERROR "packaging/copyright: the License field of \"Files: *\" reads "
                        "\"${own_license}\", not \"License: ${MTLS_LICENSE}\"")
  endif()
  add_custom_command(
    OUTPUT mtls-probe.1.gz changelog.gz
    COMMAND gzip -9n -c ${man_page} > mtls-probe.1.gz
    COMMAND gzip -9n -c ${changelog} > changelog.gz
    DEPENDS ${man_page} ${changelog}
    COMMENT "Compressing the manual page and the changelog")
  add_custom_target(package_docs ALL DEPENDS mtls-probe.1.gz changelog.gz)
  set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PROJECT_NAME})
  install(FILES ${PROJECT_BINARY_DIR}/mtls-probe.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${copyright} ${PROJECT_BINARY_DIR}/changelog.gz
          DESTINATION ${doc_dir})
else()
  install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The portable file: the stripped binary named mtls-probe-VERSION-linux-ARCH, with
# its SHA-256 beside it in the format `sha256sum -c` reads, and its notices file
# (.NOTICES): packaging/copyright, which lists what is compiled in and the licence
# texts, followed by the full Apache License 2.0 (LICENSE), since the target need
# not have the copy the copyright file points to.
if(MTLS_PORTABLE)
  set(portable_name ${PROJECT_NAME}-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
  add_custom_command(
    OUTPUT ${portable_name} ${portable_name}.sha256
    COMMAND ${CMAKE_STRIP} -o ${portable_name} $<TARGET_FILE:mtls-probe>
    COMMAND sha256sum ${portable_name} > ${portable_name}.sha256
    DEPENDS mtls-probe
    COMMENT "Writing ${portable_name}")
  add_custom_command(
    OUTPUT ${portable_name}.NOTICES
    COMMAND ${CMAKE_COMMAND} -E cat ${copyright} ${MTLS_LICENSE_FILE} > ${portable_name}.NOTICES
    DEPENDS ${copyright} ${MTLS_LICENSE_FILE}
    COMMENT "Writing ${portable_name}.NOTICES")
  add_custom_target(portable_file
    DEPENDS ${portable_name} ${portable_name}.sha256 ${portable_name}.NOTICES)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_RESOURCE_FILE_LICENSE ${MTLS_LICENSE_FILE})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mutual TLS probe of a server node's KV and REST endpoints")
# One string, its lines no longer than 80 characters (Debian policy 3.4.1).
string(JOIN "\n" CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "mtls-probe checks whether a client that holds a certificate can reach the"
  "KV endpoint and the secure REST port of a server node over mutual TLS. It"
  "runs a TLS handshake against each, sends an HTTPS GET of /pools/default to"
  "the REST port and decodes the reply, and prints a step-by-step trace of"
  "every handshake on the way, so that an operator can see where a failing"
  "mutual TLS setup goes wrong.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${MTLS_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
