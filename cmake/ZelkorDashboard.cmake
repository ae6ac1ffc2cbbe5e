# zelkor_embed_dashboard(<target>): builds the front end under dashboard/ with
# Vite and compiles its output into <target> as a sorted table of files
# (cmake/embed_dashboard.py). The npm packages come from scripts/setup
# (`npm ci`); when they are missing and npm is at hand, configuring installs
# them the same way (the one step that reaches the network). Without node a
# build for a package (pip) stops with what to install; a developer's build
# embeds a placeholder page instead, with a warning, unless
# ZELKOR_REQUIRE_DASHBOARD is on.
if(DEFINED SKBUILD)
  set(require_default ON)
else()
  set(require_default OFF)
endif()
option(ZELKOR_REQUIRE_DASHBOARD "Stop when the dashboard's front end cannot be built" ${require_default})

function(zelkor_embed_dashboard target)
  set(app_dir ${PROJECT_SOURCE_DIR}/dashboard)
  set(dist_dir ${CMAKE_CURRENT_BINARY_DIR}/dashboard-dist)
  set(table_cpp ${CMAKE_CURRENT_BINARY_DIR}/dashboard_assets_table.cpp)
  set(generator ${PROJECT_SOURCE_DIR}/cmake/embed_dashboard.py)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  find_program(ZELKOR_NODE node)
  find_program(ZELKOR_NPM npm)

  set(packages_ready FALSE)
  if(EXISTS ${app_dir}/node_modules/vite/package.json AND EXISTS ${app_dir}/node_modules/typescript/package.json)
    set(packages_ready TRUE)
  elseif(ZELKOR_NODE AND ZELKOR_NPM)
    message(STATUS "Installing the dashboard's npm packages (npm ci in ${app_dir})")
    execute_process(
      COMMAND ${ZELKOR_NPM} ci --no-audit --no-fund --loglevel=error
      WORKING_DIRECTORY ${app_dir}
      RESULT_VARIABLE npm_result)
    if(npm_result EQUAL 0)
      set(packages_ready TRUE)
    elseif(ZELKOR_REQUIRE_DASHBOARD)
      message(FATAL_ERROR "`npm ci` in ${app_dir} failed (${npm_result}): the dashboard's front end cannot be "
                          "built. Run it by hand to see why (it needs the npm registry), then build again.")
    endif()
  endif()

  if(ZELKOR_NODE AND packages_ready)
    file(GLOB_RECURSE app_sources CONFIGURE_DEPENDS
         ${app_dir}/src/* ${app_dir}/public/*)
    list(APPEND app_sources ${app_dir}/index.html ${app_dir}/vite.config.ts
         ${app_dir}/tsconfig.json ${app_dir}/package-lock.json)
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/dashboard-dist.stamp)
    add_custom_command(
      OUTPUT ${stamp}
      COMMAND ${ZELKOR_NODE} node_modules/typescript/bin/tsc --noEmit -p .
      COMMAND ${ZELKOR_NODE} node_modules/vite/bin/vite.js build --logLevel warn
              --outDir ${dist_dir} --emptyOutDir
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${app_sources}
      WORKING_DIRECTORY ${app_dir}
      COMMENT "Building the dashboard front end"
      VERBATIM)
    add_custom_command(
      OUTPUT ${table_cpp}
      COMMAND ${Python3_EXECUTABLE} ${generator} ${dist_dir} ${table_cpp}
      DEPENDS ${stamp} ${generator}
      COMMENT "Embedding the dashboard front end"
      VERBATIM)
  elseif(ZELKOR_REQUIRE_DASHBOARD)
    message(FATAL_ERROR "The dashboard's front end cannot be built: it needs Node.js (20.19 or newer) and npm "
                        "(found: node ${ZELKOR_NODE}, npm ${ZELKOR_NPM}). Install them (on Debian: "
                        "apt-get install nodejs npm) or run scripts/setup, then build again. To build "
                        "with a placeholder page instead of the dashboard, pass -DZELKOR_REQUIRE_DASHBOARD=OFF "
                        "(with pip: --config-settings=cmake.define.ZELKOR_REQUIRE_DASHBOARD=OFF).")
  else()
    message(WARNING "The dashboard front end is not built (node or dashboard/node_modules missing; "
                    "run scripts/setup): the scheduler serves a placeholder page instead.")
    add_custom_command(
      OUTPUT ${table_cpp}
      COMMAND ${Python3_EXECUTABLE} ${generator} --placeholder ${table_cpp}
      DEPENDS ${generator}
      VERBATIM)
  endif()
  target_sources(${target} PRIVATE ${table_cpp})
endfunction()
