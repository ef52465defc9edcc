# The fuzz targets and the libraries each one needs; shared by the libFuzzer build and the
# replayers of the test build. The finishing target needs the grid-creating functions.
set(QX_FUZZ_TARGETS fuzz_open_grid fuzz_coordsys fuzz_raster_table)
set(QX_FUZZ_LIBS qx_sxapi)
if(TARGET qx_authoring)
  list(APPEND QX_FUZZ_TARGETS fuzz_finish_grid)
  list(APPEND QX_FUZZ_LIBS qx_authoring)
endif()
# The GeoTIFF reader exists where libtiff does; only its own target links it.
if(TARGET qx_gtiff)
  list(APPEND QX_FUZZ_TARGETS fuzz_gtiff_reader)
  set(QX_FUZZ_EXTRA_LIBS_fuzz_gtiff_reader qx_gtiff)
endif()
set(QX_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
