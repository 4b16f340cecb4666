# Run by cpack after it has made the package, still in its staging folder:
# writes SHA256SUMS where the package goes, one line for the package and one
# for the executable it holds, in the form `sha256sum -c` reads.
set(sums "")
foreach(file IN LISTS CPACK_PACKAGE_FILES CPACK_UNREF_EXECUTABLE)
  file(SHA256 "${file}" hash)
  get_filename_component(name "${file}" NAME)
  string(APPEND sums "${hash}  ${name}\n")
endforeach()
file(WRITE "${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS" "${sums}")
