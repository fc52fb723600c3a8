# SPDX-License-Identifier: GPL-3.0-or-later
# The layers the build enforces, tested: a source of a lower layer that includes a header of a
# higher one must fail to compile because that header is not on its include path. Each probe is
# a one-line source built, outside `all`, by its test.
if(NOT CMAKE_CROSSCOMPILING)
  foreach(probe support:runtime/util.h records:client/worker.h runtime:records/record.h
                diagnostics:runtime/grelt_api.h client:diagnostics/diagnostics.h)
    string(REPLACE ":" ";" parts ${probe})
    list(GET parts 0 lib)
    list(GET parts 1 header)
    get_filename_component(layer ${header} DIRECTORY)
    set(src ${PROJECT_BINARY_DIR}/layer_probes/${lib}_includes_${layer}.cpp)
    file(WRITE ${src} "#include \"${header}\"\n")
    add_library(layer_probe_${lib} OBJECT EXCLUDE_FROM_ALL ${src})
    target_link_libraries(layer_probe_${lib} PRIVATE ${lib})
    add_test(NAME Layers.${lib}_cannot_include_${layer}
             COMMAND ${CMAKE_COMMAND} --build ${PROJECT_BINARY_DIR} --target layer_probe_${lib})
    set_tests_properties(Layers.${lib}_cannot_include_${layer} PROPERTIES
                         PASS_REGULAR_EXPRESSION "${header}: No such file or directory" LABELS unit)
  endforeach()
endif()
