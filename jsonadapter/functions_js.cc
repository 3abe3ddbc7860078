// INTERIM: stands in for the generated description of the method table until the full method
// table arrives with it; it serves an empty text and keeps the "add-sharks" option without
// effect. Replaced as a whole by the method table's own functions_js.cc.
#include "functions_js.hh"

#include "ev_server.hh"

std::string functions_js_body() { return std::string(); }

void ev_server::addSharks() {}
