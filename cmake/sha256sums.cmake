# Run by cpack after it has made the package, still in its staging folder:
# writes SHA256SUMS where the package goes, one line for each file that is
# published beside it (the zip alone), in the form `sha256sum -c` reads in
# a folder that holds just the published files.
set(sums "")
foreach(file IN LISTS CPACK_PACKAGE_FILES)
  file(SHA256 "${file}" hash)
  get_filename_component(name "${file}" NAME)
  string(APPEND sums "${hash}  ${name}\n")
endforeach()
file(WRITE "${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS" "${sums}")
