# The Debian packages that scripts/package built with dpkg-buildpackage, both
# source packages' (the stand-ins', packaging/framework/debian/, and the
# library's, debian/), checked as a host would meet them:
#   1. exactly the six packages, each at its version and Multi-Arch: same,
#      each holding only its own files (a runtime package its .so.1* files, a
#      -dev package the rest, the library's none of the framework's, a -dbgsym
#      package the detached debug information) and its copyright file;
#   2. the dependencies: each -dev package on its runtime package at the same
#      version, the library's on the framework's, the library's runtime
#      package on the framework's (found by dpkg-shlibdeps from the installed
#      stand-ins' shlibs); the library's runtime package has its symbols file;
#   3. unpacked into a scratch root, the libraries carry no RUNPATH or RPATH,
#      each has its SONAME link, passes hardening-check (stack protector,
#      fortified functions, read-only relocations, immediate binding) and has
#      its debug information, compiled with -g -O2 and nothing stronger, in
#      its -dbgsym package, found by build ID;
#   4. the consumer builds and runs against that root's usr, through
#      find_package and through pkg-config;
#   5. dpkg-shlibdeps, given the runtime packages' symbols files, makes the
#      consumer depend on versions of both runtime packages that the last
#      packages without version nodes (libconnectorhitchhikerimpl1 1.1.0,
#      libconnectorframework1 1.0.0) do not satisfy: on them the consumer's
#      versioned references would meet unversioned libraries, and the loader
#      would warn "no version information available".
# Run with cmake -P (scripts/package runs it); every input is a -D:
#   PACKAGES_DIR  the folder of the .deb files
#   SOURCE_DIR    this source tree (the headers each -dev package must hold)
#   WORK_DIR      scratch directory, wiped first
#   LIBRARY_VERSION, FRAMEWORK_VERSION  the versions the packages must have
#   LIBRARY_UPSTREAM, FRAMEWORK_UPSTREAM  the same without the Debian revision
#   DPKG_DEB, DPKG_SHLIBDEPS, READELF, HARDENING_CHECK  the tools
#   and the consumer inputs of PackageSupport.cmake (LIBDIR is Debian's
#   multiarch lib/<triplet>).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/PackageSupport.cmake)
require_inputs(PACKAGES_DIR SOURCE_DIR WORK_DIR LIBRARY_VERSION FRAMEWORK_VERSION LIBRARY_UPSTREAM
  FRAMEWORK_UPSTREAM DPKG_DEB DPKG_SHLIBDEPS READELF HARDENING_CHECK LIBDIR CXX_COMPILER GENERATOR)

set(packages ${PACKAGES_DIR})
set(root ${WORK_DIR}/root)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# The packages. For each: <package>_version; <package>_files, regular
# expressions of which each file it holds must match one; <package>_required,
# paths it must hold; <package>_depends, texts its Depends field must hold.
# Paths are relative to /, with `lib/` for the multiarch library folder.
set(framework_runtime libconnectorframework1)
set(framework_dev libconnectorframework-dev)
set(framework_dbgsym libconnectorframework1-dbgsym)
set(hitchhiker_runtime libconnectorhitchhikerimpl1)
set(hitchhiker_dev libconnectorhitchhikerimpl-dev)
set(hitchhiker_dbgsym libconnectorhitchhikerimpl1-dbgsym)
set(expected ${framework_runtime} ${framework_dev} ${framework_dbgsym}
  ${hitchhiker_runtime} ${hitchhiker_dev} ${hitchhiker_dbgsym})
foreach(package IN LISTS expected)
  set(${package}_doc "usr/share/doc/${package}/(copyright|changelog\\.Debian\\.gz)")
  set(${package}_doc_required usr/share/doc/${package}/copyright)
endforeach()
# A -dbgsym package's documentation folder is a link to its runtime package's.
set(debug_files "usr/lib/debug/\\.build-id/[0-9a-f][0-9a-f]/[0-9a-f]+\\.debug"
  "usr/lib/debug/\\.dwz/[^/]+/[^/]+\\.debug")
set(${framework_dbgsym}_doc "usr/share/doc/${framework_dbgsym}")
set(${framework_dbgsym}_doc_required "")
set(${hitchhiker_dbgsym}_doc "usr/share/doc/${hitchhiker_dbgsym}")
set(${hitchhiker_dbgsym}_doc_required "")

set(${framework_runtime}_version ${FRAMEWORK_VERSION})
set(${framework_runtime}_files
  "lib/libconnector(common|frameworkapi)\\.so\\.1(\\.[0-9]+\\.[0-9]+)?"
  "usr/share/lintian/overrides/${framework_runtime}")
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

set(${framework_dbgsym}_version ${FRAMEWORK_VERSION})
set(${framework_dbgsym}_files ${debug_files})
set(${framework_dbgsym}_required "")
set(${framework_dbgsym}_depends "${framework_runtime} (= ${FRAMEWORK_VERSION})")

set(${hitchhiker_runtime}_version ${LIBRARY_VERSION})
set(${hitchhiker_runtime}_files "lib/libconnectorhitchhikerimpl\\.so\\.1(\\.[0-9]+\\.[0-9]+)?")
set(${hitchhiker_runtime}_required lib/libconnectorhitchhikerimpl.so.1)
set(${hitchhiker_runtime}_depends "${framework_runtime} (>= ${FRAMEWORK_UPSTREAM})" "libc6")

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
  "${framework_dev} (>= ${FRAMEWORK_UPSTREAM})")

set(${hitchhiker_dbgsym}_version ${LIBRARY_VERSION})
set(${hitchhiker_dbgsym}_files ${debug_files})
set(${hitchhiker_dbgsym}_required "")
set(${hitchhiker_dbgsym}_depends "${hitchhiker_runtime} (= ${LIBRARY_VERSION})")

# 1, 2. Each package's name, version, files and dependencies.
file(GLOB debs RELATIVE ${packages} ${packages}/*.deb)
set(failures "")
set(names "")
foreach(deb IN LISTS debs)
  run("reading ${deb}" ${DPKG_DEB} --field ${packages}/${deb} Package Version Depends Multi-Arch)
  set(fields "${run_output}")
  foreach(field Package Version Depends Multi-Arch)
    string(REGEX MATCH "${field}: ([^\n]*)" _ "${fields}")
    set(field_${field} "${CMAKE_MATCH_1}")
  endforeach()
  set(package ${field_Package})
  list(APPEND names ${package})
  if(NOT package IN_LIST expected)
    string(APPEND failures "\n${deb}: an unexpected package, ${package}")
    continue()
  endif()
  if(NOT field_Version STREQUAL ${package}_version)
    string(APPEND failures "\n${package}: version ${field_Version}, not ${${package}_version}")
  endif()
  if(NOT field_Multi-Arch STREQUAL "same")
    string(APPEND failures "\n${package}: Multi-Arch is \"${field_Multi-Arch}\", not same")
  endif()
  foreach(dependency IN LISTS ${package}_depends)
    string(FIND "${field_Depends}" "${dependency}" at)
    if(at EQUAL -1)
      string(APPEND failures "\n${package}: Depends lacks \"${dependency}\": ${field_Depends}")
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
  set(required ${${package}_required} ${${package}_doc_required})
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

# The library's symbols file: packages built on it depend on the release that
# added the symbols they use.
file(GLOB runtime_deb ${packages}/${hitchhiker_runtime}_*.deb)
if(runtime_deb)
  run("reading ${hitchhiker_runtime}'s symbols file" ${DPKG_DEB} --info ${runtime_deb} symbols)
  if(NOT run_output MATCHES "^libconnectorhitchhikerimpl\\.so\\.1 ${hitchhiker_runtime} ")
    string(APPEND failures "\n${hitchhiker_runtime}: its symbols file is not the library's:\n"
      "${run_output}")
  endif()
endif()
if(failures)
  message(FATAL_ERROR "The Debian packages in ${packages}:${failures}")
endif()
message(STATUS "packages: ${debs}")

# Each copyright file in Debian's machine-readable form, saying that no
# licence has been granted.
foreach(package IN LISTS expected)
  if(package MATCHES "-dbgsym$")
    continue()
  endif()
  file(READ ${root}/usr/share/doc/${package}/copyright copyright)
  set(format "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
  string(FIND "${copyright}" "${format}\n" format_at)
  string(FIND "${copyright}" "No licence has been granted" licence_at)
  if(NOT format_at EQUAL 0 OR licence_at EQUAL -1)
    message(FATAL_ERROR "${package}'s copyright file:\n${copyright}")
  endif()
endforeach()

# The changelog's version is the one the project builds: a package of one
# version holding a library of another is a release half made (until the
# project's version catches up with a changelog entry written ahead of it,
# only a warning).
foreach(pc_version IN ITEMS connectorframework:${FRAMEWORK_UPSTREAM}
                            connectorhitchhiker:${LIBRARY_UPSTREAM})
  string(REPLACE ":" ";" pc_version "${pc_version}")
  list(GET pc_version 0 pc)
  list(GET pc_version 1 want)
  file(STRINGS ${root}/usr/${LIBDIR}/pkgconfig/${pc}.pc built REGEX "^Version: ")
  string(REPLACE "Version: " "" built "${built}")
  if(NOT built STREQUAL want)
    message(WARNING "${pc}.pc says version ${built}, its package's changelog ${want}: "
      "give project(VERSION) and the changelog the same version")
  endif()
endforeach()

# 3. Each library: no search path, its SONAME link beside it, hardened, and
# its debug information in a -dbgsym package, from the build flags Debian
# gives (-g -O2), not from a build type of the project's (-O3, or no -g).
file(GLOB libraries ${root}/usr/${LIBDIR}/lib*.so.*.*)
foreach(library IN LISTS libraries)
  run("readelf ${library}" ${READELF} --dynamic --notes ${library})
  if(run_output MATCHES "\\((RUNPATH|RPATH)\\)[^\n]*")
    message(FATAL_ERROR "${library} carries a search path: ${CMAKE_MATCH_0}")
  endif()
  if(NOT run_output MATCHES "\\(SONAME\\)[^\n]*\\[([^]]+)\\]")
    message(FATAL_ERROR "${library} has no SONAME")
  endif()
  if(NOT EXISTS ${root}/usr/${LIBDIR}/${CMAKE_MATCH_1})
    message(FATAL_ERROR "${library}'s SONAME ${CMAKE_MATCH_1} is not in the package")
  endif()
  if(NOT run_output MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${library} has no build ID")
  endif()
  set(debug ${root}/usr/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug)
  if(NOT EXISTS ${debug})
    message(FATAL_ERROR "${library}'s debug information ${debug} is in no -dbgsym package")
  endif()

  # Control flow protection is not asked for: Debian 12's dpkg-buildflags
  # does not give -fcf-protection. Fortify Source: a library whose only
  # fortifiable calls are memcpy, memset and memmove, which libstdc++ makes as
  # compiler built-ins that glibc's checking wrappers never see, is reported
  # as "only unprotected functions found" however it was built; for it the
  # build logs' compile lines (below) show -D_FORTIFY_SOURCE=2 instead.
  execute_process(COMMAND ${HARDENING_CHECK} --nocfprotection ${library}
    RESULT_VARIABLE status OUTPUT_VARIABLE said ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(REGEX REPLACE "[^\n]*(Fortify Source functions: no, only unprotected functions found!|\\(ignored\\))[^\n]*"
      "" rest "${said}")
    if(rest MATCHES ": no" OR NOT said MATCHES "only unprotected functions found")
      message(FATAL_ERROR "hardening-check ${library}:\n${said}${err}")
    endif()
    run("hardening-check ${library}" ${HARDENING_CHECK} --nocfprotection --nofortify ${library})
  endif()
  string(STRIP "${said}" said)
  string(REGEX REPLACE "\n +" "; " said "${said}")
  message(STATUS "hardening-check: ${said}")

  # The compiler's switches as GCC records them in each compilation unit, in
  # the debug file's strings or, where dwz moved them there, in the strings of
  # the file that the source package's debug files share.
  file(GLOB shared_debug ${root}/usr/lib/debug/.dwz/*/*.debug)
  execute_process(COMMAND ${READELF} --decompress --string-dump=.debug_str ${debug} ${shared_debug}
    OUTPUT_VARIABLE strings ERROR_QUIET)
  string(REGEX MATCHALL "GNU C\\+\\+[^\n]*" producers "${strings}")
  if(NOT producers)
    message(FATAL_ERROR "${debug} names no compiler: no debug information")
  endif()
  foreach(producer IN LISTS producers)
    if(NOT producer MATCHES " -g( |$)" OR NOT producer MATCHES " -O2( |$)"
       OR producer MATCHES " -O[03s]( |$)" OR NOT producer MATCHES "-fstack-protector-strong")
      message(FATAL_ERROR "${library} was not built with Debian's flags (-g -O2, hardened): "
        "its debug information says \"${producer}\"")
    endif()
  endforeach()
endforeach()
list(LENGTH libraries count)
if(NOT count EQUAL 3)
  message(FATAL_ERROR "three libraries expected in the packages, found ${libraries}")
endif()

# The build logs (scripts/package keeps one per source package): every
# compilation with Debian's flags, hardening and the build path's mapping
# included, every shared library linked with read-only relocations bound at
# once.
file(GLOB logs ${packages}/*.build)
list(LENGTH logs count)
if(NOT count EQUAL 2)
  message(FATAL_ERROR "two build logs expected in ${packages}, found ${logs}")
endif()
set(compile_flags -g -O2 -ffile-prefix-map= -fstack-protector-strong -D_FORTIFY_SOURCE=2)
set(link_flags -Wl,-z,relro -Wl,-z,now)
foreach(log IN LISTS logs)
  file(STRINGS ${log} compiles REGEX " -c [^ ]+\\.cpp$")
  file(STRINGS ${log} links REGEX " -shared .* -o lib[^ ]+\\.so\\.[0-9.]+ ")
  if(NOT compiles OR NOT links)
    message(FATAL_ERROR "${log} shows no compilation or no link of a shared library")
  endif()
  foreach(kind compile link)
    foreach(line IN LISTS ${kind}s)
      foreach(flag IN LISTS ${kind}_flags)
        string(FIND "${line} " " ${flag}" at)
        if(at EQUAL -1)
          message(FATAL_ERROR "${log}: a ${kind} without ${flag}:\n${line}")
        endif()
      endforeach()
      if(line MATCHES " -O[03s] ")
        message(FATAL_ERROR "${log}: a ${kind} with ${CMAKE_MATCH_0}:\n${line}")
      endif()
    endforeach()
  endforeach()
  list(LENGTH compiles compiled)
  get_filename_component(name ${log} NAME)
  string(JOIN " " compile_said ${compile_flags})
  string(JOIN " " link_said ${link_flags})
  message(STATUS "${name}: ${compiled} compilations with ${compile_said}, linked ${link_said}")
endforeach()

# 4. The consumers against the unpacked root; the loader told where it is
# (the libraries' own dependencies would otherwise be found in /usr, where
# the stand-ins' packages are installed).
set(ENV{LD_LIBRARY_PATH} ${root}/usr/${LIBDIR})
# The pkg-config files name the packages' folders as installed: absolute,
# under /usr, with no path through `..`; pkg-config is told the root as its
# sysroot.
foreach(pc connectorframework connectorhitchhiker)
  file(STRINGS ${root}/usr/${LIBDIR}/pkgconfig/${pc}.pc dirs REGEX "^(includedir|libdir)=")
  set(want "libdir=/usr/${LIBDIR};includedir=/usr/${INCLUDEDIR}")
  list(SORT dirs)
  list(SORT want)
  if(NOT dirs STREQUAL want)
    message(FATAL_ERROR "${pc}.pc names ${dirs}, not ${want}")
  endif()
endforeach()
check_consumers(${WORK_DIR} ${root}/usr ${root}/usr SYSROOT ${root})

# 5. The dependencies dpkg-shlibdeps gives a host built on these packages: the
# runtime packages' control files (their symbols files) in package build
# folders of their own, which it reads first, as in a source package that
# builds them.
set(shlibs ${WORK_DIR}/shlibs)
file(MAKE_DIRECTORY ${shlibs}/debian)
set(shlibs_args "")
foreach(package IN ITEMS ${hitchhiker_runtime} ${framework_runtime})
  file(GLOB deb ${packages}/${package}_*.deb)
  run("unpacking ${package} with its control files" ${DPKG_DEB} --raw-extract ${deb}
    ${shlibs}/${package})
  list(APPEND shlibs_args -S${shlibs}/${package})
endforeach()
# The host as a package of a source package "host" would hold it.
file(WRITE ${shlibs}/debian/control "Source: host\n\nPackage: host\nArchitecture: any\n")
file(MAKE_DIRECTORY ${shlibs}/debian/host/DEBIAN)
file(COPY ${WORK_DIR}/consumer-pkgconfig DESTINATION ${shlibs}/debian/host/usr/bin)
execute_process(COMMAND ${DPKG_SHLIBDEPS} -O ${shlibs_args} debian/host/usr/bin/consumer-pkgconfig
  WORKING_DIRECTORY ${shlibs} RESULT_VARIABLE status OUTPUT_VARIABLE said ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "dpkg-shlibdeps failed (${status}):\n${said}${err}")
endif()
string(STRIP "${said}" said)
message(STATUS "dpkg-shlibdeps: ${said}")
foreach(last IN ITEMS ${hitchhiker_runtime}:1.1.0 ${framework_runtime}:1.0.0)
  string(REPLACE ":" ";" last "${last}")
  list(GET last 0 package)
  list(GET last 1 unversioned)
  if(NOT said MATCHES "${package} \\(>= ([^)]+)\\)")
    message(FATAL_ERROR "a host built on the packages does not depend on a version of ${package}: "
      "${said}")
  endif()
  set(minimum ${CMAKE_MATCH_1})
  execute_process(COMMAND dpkg --compare-versions ${unversioned} lt ${minimum}
    RESULT_VARIABLE excluded)
  if(NOT excluded EQUAL 0)
    message(FATAL_ERROR "a host built on the packages accepts ${package} ${minimum}, which "
      "${package} ${unversioned} satisfies: its library has no version nodes, and the host "
      "would run on it with the loader's warnings. The symbols file must give each node the "
      "first version that shipped it.")
  endif()
endforeach()
if(NOT err STREQUAL "")
  message(FATAL_ERROR "dpkg-shlibdeps warned:\n${err}")
endif()
