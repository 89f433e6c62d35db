# Writes a C++ source holding the bytes of one file:
#   cmake -DINPUT=f -DOUTPUT=f.cc -DNAME=Sym -DHEADER=h [-DNAMESPACE=tillgrove::x] -P embed_file.cmake
if(NOT NAMESPACE)
    set(NAMESPACE tillgrove::gate)
endif()
file(READ "${INPUT}" hex HEX)
file(SIZE "${INPUT}" size)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(([^,]*,){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "#include \"${HEADER}\"\n\nnamespace ${NAMESPACE}\n{\n\nchar const ${NAME}Bytes[] = {\n    ${bytes}'\\0'};\nstd::size_t const ${NAME}Size = ${size};\n\n} // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
