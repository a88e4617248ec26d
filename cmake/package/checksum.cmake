# Writes <FILE>.sha256 beside FILE in sha256sum's format: the checksum, two
# spaces and the file's name, so that `sha256sum -c` checks it there.
#   cmake -DFILE=<file> -P checksum.cmake
file(SHA256 "${FILE}" checksum)
get_filename_component(name "${FILE}" NAME)
file(WRITE "${FILE}.sha256" "${checksum}  ${name}\n")
