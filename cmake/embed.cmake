file(READ ${IN} content HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
file(WRITE ${OUT} "#include <string_view>\nnamespace orvane::db {\nstatic const unsigned char kSchema[] = {${bytes} 0x00};\nstd::string_view schema_sql() { return {reinterpret_cast<const char*>(kSchema), sizeof(kSchema) - 1}; }\n}\n")
