# Shared by the package tests (included by the scripts run with cmake -P):
# running steps, and building and running the consumer project against
# installed packages, through find_package and through pkg-config.
#
# The consumer inputs, every one a -D of the calling script:
#   CONSUMER_DIR  the consumer project's sources
#   LIBDIR, INCLUDEDIR   the installs' relative library and header folders
#   CXX_COMPILER, CXX_FLAGS, EXE_LINKER_FLAGS, BUILD_TYPE, GENERATOR, MAKE_PROGRAM
#                 the build tree's own settings, so that a sanitizer build's
#                 consumer is built with the same sanitizer
#   PKG_CONFIG    the pkg-config program

# require_inputs(NAME...): stops unless every -DNAME=... was given.
function(require_inputs)
  foreach(input IN LISTS ARGN)
    if(NOT DEFINED ${input} OR "${${input}}" STREQUAL "")
      message(FATAL_ERROR "${CMAKE_SCRIPT_MODE_FILE}: -D${input}=... is required")
    endif()
  endforeach()
endfunction()

# run(<step> COMMAND...): runs a command and stops the test if it fails; its
# standard output is left in run_output.
function(run step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${step} failed (${status}):\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# cached_value(OUT BUILD NAME): the value of NAME in BUILD's CMakeCache.txt.
function(cached_value out build name)
  file(STRINGS ${build}/CMakeCache.txt line REGEX "^${name}:")
  string(REGEX REPLACE "^[^=]*=" "" value "${line}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# check_consumers(WORK HITCHHIKER_PREFIX FRAMEWORK_PREFIX [SYSROOT ROOT]): builds
# and runs the consumer with the library's package installed in
# HITCHHIKER_PREFIX and the framework's in FRAMEWORK_PREFIX (the same prefix or
# two), found there and nowhere else. Scratch files go to WORK. With SYSROOT,
# the prefixes are below ROOT (packages unpacked there) and their pkg-config
# files name the prefixes as installed, without ROOT: pkg-config is told ROOT
# (PKG_CONFIG_SYSROOT_DIR), as for any unpacked root.
function(check_consumers work hitchhiker_prefix framework_prefix)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "SYSROOT" "")
  require_inputs(CONSUMER_DIR LIBDIR INCLUDEDIR CXX_COMPILER GENERATOR PKG_CONFIG)
  set(prefixes ${hitchhiker_prefix} ${framework_prefix})
  list(REMOVE_DUPLICATES prefixes)

  # CMake: both prefixes on CMAKE_PREFIX_PATH, given through an initial cache
  # file since a list does not survive a command line.
  set(build ${work}/consumer-build)
  file(WRITE ${work}/consumer-init.cmake "set(CMAKE_PREFIX_PATH \"${prefixes}\" CACHE PATH \"\")\n")
  set(configure_args
    -C ${work}/consumer-init.cmake
    -S ${CONSUMER_DIR} -B ${build} -G ${GENERATOR}
    -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}"
    -DCMAKE_BUILD_TYPE=${BUILD_TYPE})
  if(MAKE_PROGRAM)
    list(APPEND configure_args -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
  endif()
  run("configuring the consumer" ${CMAKE_COMMAND} ${configure_args})
  foreach(found ConnectorHitchhiker:${hitchhiker_prefix} ConnectorFramework:${framework_prefix})
    string(REGEX MATCH "^[^:]+" package "${found}")
    string(REGEX REPLACE "^[^:]+:" "" prefix "${found}")
    cached_value(found_dir ${build} ${package}_DIR)
    if(NOT found_dir STREQUAL "${prefix}/${LIBDIR}/cmake/${package}")
      message(FATAL_ERROR "${package} was found in \"${found_dir}\", not in ${prefix}")
    endif()
  endforeach()
  run("building the consumer" ${CMAKE_COMMAND} --build ${build})
  # Found through the libraries' install RPATH and the consumer's build RPATH:
  # no LD_LIBRARY_PATH.
  run("running the CMake consumer" ${build}/consumer)
  message(STATUS "CMake consumer: ${run_output}")

  # pkg-config: the flags alone must build and link the same consumer.
  set(pc_path "")
  set(want_dirs "")
  foreach(prefix IN LISTS prefixes)
    list(APPEND pc_path ${prefix}/${LIBDIR}/pkgconfig)
    file(REAL_PATH ${prefix}/${INCLUDEDIR} include_dir)
    file(REAL_PATH ${prefix}/${LIBDIR} lib_dir)
    list(APPEND want_dirs ${include_dir} ${lib_dir})
  endforeach()
  string(REPLACE ";" ":" pc_path "${pc_path}")
  set(saved_pc_path "$ENV{PKG_CONFIG_PATH}")
  set(saved_ld_path "$ENV{LD_LIBRARY_PATH}")
  set(saved_sysroot "$ENV{PKG_CONFIG_SYSROOT_DIR}")
  set(ENV{PKG_CONFIG_PATH} "${pc_path}")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${arg_SYSROOT}")
  pkg_config_flags(pc_flags)
  # The files name their folders as the prefix they are in does; the folders
  # must be those of the prefixes (compared as resolved paths).
  set(pc_dirs "")
  foreach(flag IN LISTS pc_flags)
    if(flag MATCHES "^-[IL](.+)$")
      file(REAL_PATH "${CMAKE_MATCH_1}" dir)
      list(APPEND pc_dirs "${dir}")
    endif()
  endforeach()
  foreach(dir IN LISTS want_dirs)
    if(NOT dir IN_LIST pc_dirs)
      message(FATAL_ERROR "pkg-config does not point at ${dir}: ${pc_dirs}")
    endif()
  endforeach()
  # The host chooses its standard (C++17 or later): the consumer says its own.
  separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
  separate_arguments(link_flags UNIX_COMMAND "${EXE_LINKER_FLAGS}")
  run("building with pkg-config flags" ${CXX_COMPILER} -std=c++17 ${cxx_flags}
    ${CONSUMER_DIR}/main.cpp ${pc_flags} ${link_flags} -o ${work}/consumer-pkgconfig)
  # pkg-config carries no RPATH; the loader is told where the installs are.
  set(ld_path "")
  foreach(prefix IN LISTS prefixes)
    list(APPEND ld_path ${prefix}/${LIBDIR})
  endforeach()
  string(REPLACE ";" ":" ld_path "${ld_path}")
  set(ENV{LD_LIBRARY_PATH} "${ld_path}")
  run("running the pkg-config consumer" ${work}/consumer-pkgconfig)
  message(STATUS "pkg-config consumer: ${run_output}")
  set(ENV{LD_LIBRARY_PATH} "${saved_ld_path}")
  set(ENV{PKG_CONFIG_PATH} "${saved_pc_path}")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${saved_sysroot}")
endfunction()

# pkg_config_flags(OUT): `pkg-config --cflags --libs connectorhitchhiker` as a
# list, with PKG_CONFIG_PATH as the caller set it. Stops the test unless every
# folder it names is absolute and normal (no `.` or `..` in it, no doubled
# slash) and it gives no -std: the standard is the host's choice.
function(pkg_config_flags out)
  run("pkg-config" ${PKG_CONFIG} --cflags --libs connectorhitchhiker)
  string(STRIP "${run_output}" flags)
  message(STATUS "pkg-config: ${flags}")
  separate_arguments(flags UNIX_COMMAND "${flags}")
  foreach(flag IN LISTS flags)
    if(flag MATCHES "^-std=")
      message(FATAL_ERROR "pkg-config gives ${flag}: the host's standard is its own")
    endif()
    if(flag MATCHES "^-[IL](.+)$")
      set(dir "${CMAKE_MATCH_1}")
      cmake_path(NORMAL_PATH dir OUTPUT_VARIABLE normal)
      if(NOT IS_ABSOLUTE "${dir}" OR NOT dir STREQUAL normal OR dir MATCHES "//")
        message(FATAL_ERROR "pkg-config names a folder not absolute and normal: ${flag}")
      endif()
    endif()
  endforeach()
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()
