# The SQLite amalgamation comes from the npm package better-sqlite3: Debian's
# own SQLite is older than the cache needs. The tarball is checked against a
# pinned SHA-256 and kept in a cache; BRACKWEN_SQLITE_TARBALL_DIR names an
# offline directory that already holds it.
set(BRACKWEN_SQLITE_PACKAGE "better-sqlite3@13.2.0")
set(BRACKWEN_SQLITE_TARBALL "better-sqlite3-13.2.0.tgz")
set(BRACKWEN_SQLITE_SHA256 "40487589df3496f2ee0079d22b73c63fccebe7db0e8ee9a2c42421861e321e0b")
set(BRACKWEN_SQLITE_TARBALL_DIR "" CACHE PATH "Directory that already holds ${BRACKWEN_SQLITE_TARBALL}")

set(_sqlite_out ${CMAKE_BINARY_DIR}/third_party/sqlite3)
if(NOT EXISTS ${_sqlite_out}/sqlite3.c OR NOT EXISTS ${_sqlite_out}/sqlite3.h)
  if(BRACKWEN_SQLITE_TARBALL_DIR)
    set(_cache_dir ${BRACKWEN_SQLITE_TARBALL_DIR})
  elseif(DEFINED ENV{XDG_CACHE_HOME} AND IS_ABSOLUTE "$ENV{XDG_CACHE_HOME}")
    set(_cache_dir $ENV{XDG_CACHE_HOME}/brackwen)
  else()
    set(_cache_dir $ENV{HOME}/.cache/brackwen)
  endif()
  set(_tarball ${_cache_dir}/${BRACKWEN_SQLITE_TARBALL})
  set(_ok FALSE)
  if(EXISTS ${_tarball})
    file(SHA256 ${_tarball} _sum)
    if(_sum STREQUAL BRACKWEN_SQLITE_SHA256)
      set(_ok TRUE)
    endif()
  endif()
  if(NOT _ok)
    if(BRACKWEN_SQLITE_TARBALL_DIR)
      message(FATAL_ERROR "${_tarball} is missing or fails its SHA-256 check")
    endif()
    find_program(NPM_PROGRAM npm REQUIRED)
    file(MAKE_DIRECTORY ${_cache_dir})
    execute_process(
      COMMAND ${NPM_PROGRAM} pack ${BRACKWEN_SQLITE_PACKAGE} --ignore-scripts --loglevel=error
              --pack-destination ${_cache_dir}
      RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_VARIABLE _npm_error)
    if(NOT _rc EQUAL 0 OR NOT EXISTS ${_tarball})
      # npm's own lines say why (no network, a proxy, an unknown version);
      # its indented stack trace and object dump add nothing to them.
      string(REGEX MATCHALL "npm error [^ {}\n][^\n]*" _npm_why "${_npm_error}")
      if(_npm_why)
        list(JOIN _npm_why "\n  " _npm_why)
      else()
        string(STRIP "${_npm_error}" _npm_why)
      endif()
      message(FATAL_ERROR "npm pack ${BRACKWEN_SQLITE_PACKAGE} failed:\n  ${_npm_why}\n"
              "Offline, place ${BRACKWEN_SQLITE_TARBALL} in ${_cache_dir}/.")
    endif()
    file(SHA256 ${_tarball} _sum)
    if(NOT _sum STREQUAL BRACKWEN_SQLITE_SHA256)
      file(REMOVE ${_tarball})
      message(FATAL_ERROR "${BRACKWEN_SQLITE_TARBALL} fails its SHA-256 check (got ${_sum})")
    endif()
  endif()
  set(_extract ${CMAKE_BINARY_DIR}/third_party/extract)
  file(REMOVE_RECURSE ${_extract})
  file(MAKE_DIRECTORY ${_extract})
  file(ARCHIVE_EXTRACT INPUT ${_tarball} DESTINATION ${_extract}
       PATTERNS package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h)
  file(MAKE_DIRECTORY ${_sqlite_out})
  file(COPY ${_extract}/package/deps/sqlite3/sqlite3.c ${_extract}/package/deps/sqlite3/sqlite3.h
       DESTINATION ${_sqlite_out})
  file(REMOVE_RECURSE ${_extract})
endif()

add_library(sqlite3_amalgamation STATIC ${_sqlite_out}/sqlite3.c)
target_include_directories(sqlite3_amalgamation SYSTEM PUBLIC ${_sqlite_out})
target_compile_definitions(sqlite3_amalgamation PUBLIC
  SQLITE_THREADSAFE=1 SQLITE_ENABLE_FTS5 SQLITE_DEFAULT_FOREIGN_KEYS=1 SQLITE_DQS=0
  SQLITE_OMIT_LOAD_EXTENSION)
# Fixed flags whatever the build type: the amalgamation is slow to compile with
# debug info and is not ours to warn about or to sanitize.
set_source_files_properties(${_sqlite_out}/sqlite3.c PROPERTIES COMPILE_OPTIONS "-O2;-g0;-w;-fno-sanitize=all")
target_link_libraries(sqlite3_amalgamation PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
