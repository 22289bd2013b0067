# The Debian packages, built as scripts/package builds them (a build
# configured with cmake/DebianBuild.cmake, one CPack run per
# CPackConfig-*.cmake), with this build tree's compiler and flags:
#   1. exactly the four packages, each at its version, each holding only its
#      own files (a runtime package its .so.1* files, a -dev package the rest,
#      the library's none of the framework's) and its copyright file;
#   2. the dependencies: each -dev package on its runtime package at the same
#      version, the library's on the framework's, and the library's runtime
#      package on the framework's (found by dpkg-shlibdeps);
#   3. unpacked into a scratch root, the libraries carry no RUNPATH or RPATH
#      and each has its SONAME link;
#   4. their pkg-config files name /usr's folders, and the consumer builds
#      and runs against that root's usr, through find_package and through
#      pkg-config (told the root as its sysroot).
# Run with cmake -P; every input is a -D:
#   SOURCE_DIR    this source tree
#   WORK_DIR      scratch directory, wiped first
#   LIBRARY_VERSION, FRAMEWORK_VERSION  the versions the packages must have
#   SHARED_LINKER_FLAGS  the build tree's, for the packages' libraries
#   JOBS          parallel jobs of the build
#   CPACK_COMMAND, DPKG_DEB, READELF   the tools
#   and the consumer inputs of PackageSupport.cmake (its LIBDIR and
#   INCLUDEDIR are the package build's, found here).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/PackageSupport.cmake)
require_inputs(SOURCE_DIR WORK_DIR LIBRARY_VERSION FRAMEWORK_VERSION JOBS CPACK_COMMAND DPKG_DEB
  READELF CXX_COMPILER GENERATOR)

set(build ${WORK_DIR}/build)
set(packages ${WORK_DIR}/packages)
set(root ${WORK_DIR}/root)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# The build and the packages.
set(configure_args
  -C ${SOURCE_DIR}/cmake/DebianBuild.cmake
  -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR}
  -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
  "-DCMAKE_SHARED_LINKER_FLAGS=${SHARED_LINKER_FLAGS}")
if(MAKE_PROGRAM)
  list(APPEND configure_args -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
run("configuring the package build" ${CMAKE_COMMAND} ${configure_args})
run("building the package build" ${CMAKE_COMMAND} --build ${build} -j ${JOBS})
file(GLOB configs ${build}/CPackConfig-*.cmake)
foreach(config IN LISTS configs)
  run("cpack --config ${config}" ${CPACK_COMMAND} --config ${config} -B ${packages})
endforeach()
cached_value(LIBDIR ${build} CMAKE_INSTALL_LIBDIR)
cached_value(INCLUDEDIR ${build} CMAKE_INSTALL_INCLUDEDIR)

# The packages. For each: <package>_version; <package>_files, regular
# expressions of which each file it holds must match one; <package>_required,
# paths it must hold; <package>_depends, texts its Depends field must hold.
# Paths are relative to /, with `lib/` for the package build's library folder.
set(framework_runtime libconnectorframework1)
set(framework_dev libconnectorframework-dev)
set(hitchhiker_runtime libconnectorhitchhikerimpl1)
set(hitchhiker_dev libconnectorhitchhikerimpl-dev)
set(expected ${framework_runtime} ${framework_dev} ${hitchhiker_runtime} ${hitchhiker_dev})
foreach(package IN LISTS expected)
  set(${package}_doc "usr/share/doc/${package}/(copyright|changelog\\.gz)")
endforeach()

set(${framework_runtime}_version ${FRAMEWORK_VERSION})
set(${framework_runtime}_files
  "lib/libconnector(common|frameworkapi)\\.so\\.1(\\.[0-9]+\\.[0-9]+)?")
set(${framework_runtime}_required lib/libconnectorcommon.so.1 lib/libconnectorframeworkapi.so.1)
set(${framework_runtime}_depends "libc6")

file(GLOB framework_headers RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/framework/*.h)
set(${framework_dev}_version ${FRAMEWORK_VERSION})
set(${framework_dev}_files "lib/libconnector(common|frameworkapi)\\.so"
  "usr/include/framework/[^/]+\\.h"
  "lib/cmake/ConnectorFramework/[^/]+\\.cmake" "lib/pkgconfig/connectorframework\\.pc")
set(${framework_dev}_required lib/libconnectorcommon.so lib/libconnectorframeworkapi.so
  lib/cmake/ConnectorFramework/ConnectorFrameworkConfig.cmake lib/pkgconfig/connectorframework.pc)
list(TRANSFORM framework_headers PREPEND usr/include/ OUTPUT_VARIABLE paths)
list(APPEND ${framework_dev}_required ${paths})
set(${framework_dev}_depends "${framework_runtime} (= ${FRAMEWORK_VERSION})" "libboost-dev"
  "libpoco-dev")

set(${hitchhiker_runtime}_version ${LIBRARY_VERSION})
set(${hitchhiker_runtime}_files "lib/libconnectorhitchhikerimpl\\.so\\.1(\\.[0-9]+\\.[0-9]+)?")
set(${hitchhiker_runtime}_required lib/libconnectorhitchhikerimpl.so.1)
set(${hitchhiker_runtime}_depends "${framework_runtime} (>= ${FRAMEWORK_VERSION})" "libc6")

file(GLOB hitchhiker_headers RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/hitchhiker/*.h)
set(${hitchhiker_dev}_version ${LIBRARY_VERSION})
set(${hitchhiker_dev}_files "lib/libconnectorhitchhikerimpl\\.so" "usr/include/hitchhiker/[^/]+\\.h"
  "lib/cmake/ConnectorHitchhiker/[^/]+\\.cmake" "lib/pkgconfig/connectorhitchhiker\\.pc")
set(${hitchhiker_dev}_required lib/libconnectorhitchhikerimpl.so
  lib/cmake/ConnectorHitchhiker/ConnectorHitchhikerConfig.cmake
  lib/pkgconfig/connectorhitchhiker.pc)
list(TRANSFORM hitchhiker_headers PREPEND usr/include/ OUTPUT_VARIABLE paths)
list(APPEND ${hitchhiker_dev}_required ${paths})
set(${hitchhiker_dev}_depends "${hitchhiker_runtime} (= ${LIBRARY_VERSION})"
  "${framework_dev} (>= ${FRAMEWORK_VERSION})")

# 1, 2. Each package's name, version, files and dependencies.
file(GLOB debs RELATIVE ${packages} ${packages}/*.deb)
set(failures "")
set(names "")
foreach(deb IN LISTS debs)
  run("reading ${deb}" ${DPKG_DEB} --field ${packages}/${deb} Package Version Depends)
  string(REGEX MATCH "Package: ([^\n]*)" _ "${run_output}")
  set(package ${CMAKE_MATCH_1})
  string(REGEX MATCH "Version: ([^\n]*)" _ "${run_output}")
  set(version ${CMAKE_MATCH_1})
  string(REGEX MATCH "Depends: ([^\n]*)" _ "${run_output}")
  set(depends ${CMAKE_MATCH_1})
  list(APPEND names ${package})
  if(NOT package IN_LIST expected)
    string(APPEND failures "\n${deb}: an unexpected package, ${package}")
    continue()
  endif()
  if(NOT version STREQUAL ${package}_version)
    string(APPEND failures "\n${package}: version ${version}, not ${${package}_version}")
  endif()
  foreach(dependency IN LISTS ${package}_depends)
    string(FIND "${depends}" "${dependency}" at)
    if(at EQUAL -1)
      string(APPEND failures "\n${package}: Depends lacks \"${dependency}\": ${depends}")
    endif()
  endforeach()

  # Files and links, not folders: the names in the listing's last column.
  run("listing ${deb}" ${DPKG_DEB} --contents ${packages}/${deb})
  string(REPLACE "\n" ";" lines "${run_output}")
  set(held "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[-l][^ ]* +[^ ]+ +[^ ]+ +[^ ]+ +[^ ]+ +\\./([^ ]+)")
      list(APPEND held ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(patterns ${${package}_files})
  list(TRANSFORM patterns REPLACE "^lib/" "usr/${LIBDIR}/")
  list(APPEND patterns ${${package}_doc})
  string(JOIN "|" pattern ${patterns})
  foreach(path IN LISTS held)
    if(NOT path MATCHES "^(${pattern})$")
      string(APPEND failures "\n${package}: holds ${path}, which is not its own")
    endif()
  endforeach()
  set(required ${${package}_required} usr/share/doc/${package}/copyright)
  list(TRANSFORM required REPLACE "^lib/" "usr/${LIBDIR}/")
  foreach(path IN LISTS required)
    if(NOT path IN_LIST held)
      string(APPEND failures "\n${package}: lacks ${path}")
    endif()
  endforeach()
  run("unpacking ${deb}" ${DPKG_DEB} --extract ${packages}/${deb} ${root})
endforeach()
foreach(package IN LISTS expected)
  if(NOT package IN_LIST names)
    string(APPEND failures "\nno package ${package} was built")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "The Debian packages in ${packages}:${failures}")
endif()
message(STATUS "packages: ${debs}")

# Each copyright file in Debian's machine-readable form, saying that no
# licence has been granted.
foreach(package IN LISTS expected)
  file(READ ${root}/usr/share/doc/${package}/copyright copyright)
  set(format "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
  string(FIND "${copyright}" "${format}\n" format_at)
  string(FIND "${copyright}" "No licence has been granted" licence_at)
  if(NOT format_at EQUAL 0 OR licence_at EQUAL -1)
    message(FATAL_ERROR "${package}'s copyright file:\n${copyright}")
  endif()
endforeach()

# 3. No search path in the libraries, and each one's SONAME link beside it.
file(GLOB libraries ${root}/usr/${LIBDIR}/lib*.so.*.*)
foreach(library IN LISTS libraries)
  run("readelf ${library}" ${READELF} --dynamic ${library})
  if(run_output MATCHES "\\((RUNPATH|RPATH)\\)[^\n]*")
    message(FATAL_ERROR "${library} carries a search path: ${CMAKE_MATCH_0}")
  endif()
  if(NOT run_output MATCHES "\\(SONAME\\)[^\n]*\\[([^]]+)\\]")
    message(FATAL_ERROR "${library} has no SONAME")
  endif()
  if(NOT EXISTS ${root}/usr/${LIBDIR}/${CMAKE_MATCH_1})
    message(FATAL_ERROR "${library}'s SONAME ${CMAKE_MATCH_1} is not in the package")
  endif()
endforeach()
list(LENGTH libraries count)
if(NOT count EQUAL 3)
  message(FATAL_ERROR "three libraries expected in the packages, found ${libraries}")
endif()

# The pkg-config files name the packages' folders as installed: absolute,
# under /usr, with no path through `..`.
foreach(pc connectorframework connectorhitchhiker)
  file(STRINGS ${root}/usr/${LIBDIR}/pkgconfig/${pc}.pc dirs REGEX "^(includedir|libdir)=")
  set(want "libdir=/usr/${LIBDIR};includedir=/usr/${INCLUDEDIR}")
  list(SORT dirs)
  list(SORT want)
  if(NOT dirs STREQUAL want)
    message(FATAL_ERROR "${pc}.pc names ${dirs}, not ${want}")
  endif()
endforeach()

# 4. The consumers against the unpacked root; the loader told where it is.
set(ENV{LD_LIBRARY_PATH} ${root}/usr/${LIBDIR})
check_consumers(${WORK_DIR} ${root}/usr ${root}/usr SYSROOT ${root})
