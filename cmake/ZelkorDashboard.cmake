# zelkor_embed_dashboard(<target>): builds the front end under dashboard/ with
# Vite and compiles its output into <target> as a sorted table of files
# (cmake/embed_dashboard.py). The npm packages come from scripts/setup
# (`npm ci`); the build itself never reaches the network. Without node or
# the packages the table holds a placeholder page instead, with a warning.
function(zelkor_embed_dashboard target)
  set(app_dir ${PROJECT_SOURCE_DIR}/dashboard)
  set(dist_dir ${CMAKE_CURRENT_BINARY_DIR}/dashboard-dist)
  set(table_cpp ${CMAKE_CURRENT_BINARY_DIR}/dashboard_assets_table.cpp)
  set(generator ${PROJECT_SOURCE_DIR}/cmake/embed_dashboard.py)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  find_program(ZELKOR_NODE node)

  if(ZELKOR_NODE AND EXISTS ${app_dir}/node_modules/vite/package.json
     AND EXISTS ${app_dir}/node_modules/typescript/package.json)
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
