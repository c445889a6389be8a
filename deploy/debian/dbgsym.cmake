# Run by CPack after it made the packages (CPACK_POST_BUILD_SCRIPTS): repacks the -dbgsym
# package the way Debian's own are made, which CPack's DEB generator (3.25) does not:
# - md5sums names each file by its path in the package (CPack writes its staging paths);
# - usr/share/doc/stelvar-dbgsym is a link to stelvar's documentation (copyright, changelog),
#   which the package depends on at the same version;
# - the split-off symbol files are data, mode 0644.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "-dbgsym_.*\\.ddeb$")
    continue()
  endif()
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${package}" "${tree}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -R ${package}: ${status}")
  endif()

  file(GLOB_RECURSE symbols LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/usr/*")
  set(sums "")
  foreach(f IN LISTS symbols)
    file(CHMOD "${tree}/${f}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(MD5 "${tree}/${f}" sum)
    string(APPEND sums "${sum}  ${f}\n")
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
  file(MAKE_DIRECTORY "${tree}/usr/share/doc")
  file(CREATE_LINK stelvar "${tree}/usr/share/doc/stelvar-dbgsym" SYMBOLIC)

  execute_process(COMMAND dpkg-deb --root-owner-group -b "${tree}" "${package}"
                  RESULT_VARIABLE status OUTPUT_QUIET)
  file(REMOVE_RECURSE "${tree}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -b ${package}: ${status}")
  endif()
endforeach()
