# Writes OUT: every file under DIR (but a top-level package.json) as a byte
# array (made by xxd -i) and a table of {path, bytes} sorted by path, for
# static.cpp.
#   cmake -DDIR=... -DOUT=... -DXXD=... -P embed_static.cmake
if(EXISTS "${DIR}")
  file(GLOB_RECURSE files RELATIVE "${DIR}" "${DIR}/*")
else()
  set(files)
endif()
# package.json only tells node that the modules are ES modules; the
# browser never asks for it.
list(REMOVE_ITEM files "package.json")
list(SORT files)
set(body "// Generated from the static folder by embed_static.cmake; do not edit.\n#include \"http/static.h\"\n\nnamespace pelorin::http::embedded {\nnamespace {\n")
set(table "")
set(i 0)
foreach(f IN LISTS files)
  execute_process(COMMAND "${XXD}" -i INPUT_FILE "${DIR}/${f}" OUTPUT_VARIABLE bytes RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "xxd failed on ${f}")
  endif()
  file(SIZE "${DIR}/${f}" size)
  # A trailing zero keeps empty files legal C++; the size leaves it out.
  if(size GREATER 0)
    string(APPEND body "const unsigned char f${i}[] = {\n${bytes}, 0x00};\n")
  else()
    string(APPEND body "const unsigned char f${i}[] = {0x00};\n")
  endif()
  string(APPEND table "    {\"${f}\", std::string_view(reinterpret_cast<const char*>(f${i}), ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
if(i EQUAL 0)
  string(APPEND body "}  // namespace\n\nextern const StaticFile kFiles[] = {{\"\", \"\"}};\nextern const size_t kFileCount = 0;\n")
else()
  string(APPEND body "}  // namespace\n\nextern const StaticFile kFiles[] = {\n${table}};\nextern const size_t kFileCount = ${i};\n")
endif()
string(APPEND body "\n}  // namespace pelorin::http::embedded\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
