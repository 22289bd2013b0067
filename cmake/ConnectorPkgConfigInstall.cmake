# Writes one package's pkg-config file when the package is installed, run by
# its install rule (connector_install_package): the paths in it are those of
# the prefix it is installed into (`cmake --install --prefix` included), made
# absolute and normal, so that pkg-config gives -I/usr/include, which it
# leaves out as a folder the compiler searches anyway, and never a path
# through `..`. Under DESTDIR (a staged install, CPack's included) the file
# goes below DESTDIR but names the prefix alone. Its inputs, set by the rule:
#   connector_pc_input       the file configured with the package's values,
#                            its paths left as @connector_pc_...@
#   connector_pc_name        the installed file's name
#   connector_pc_libdir_rel, connector_pc_includedir_rel
#                            CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR

# connector_pc_path(OUT PATH): PATH made absolute (against the working
# folder) and normal, without a trailing slash.
function(connector_pc_path out path)
  cmake_path(ABSOLUTE_PATH path BASE_DIRECTORY "$ENV{PWD}" NORMALIZE)
  string(REGEX REPLACE "(.)/$" "\\1" path "${path}")
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

connector_pc_path(connector_pc_prefix "${CMAKE_INSTALL_PREFIX}")
foreach(kind libdir includedir)
  set(dir "${connector_pc_${kind}_rel}")
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${connector_pc_prefix}/${dir}")
  endif()
  connector_pc_path(connector_pc_${kind} "${dir}")
endforeach()

set(connector_pc_output "$ENV{DESTDIR}${connector_pc_libdir}/pkgconfig/${connector_pc_name}")
message(STATUS "Installing: ${connector_pc_output}")
configure_file("${connector_pc_input}" "${connector_pc_output}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${connector_pc_output}")
