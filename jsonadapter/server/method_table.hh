// The server's method table: every JSON-RPC method a client can call, in table order under its
// headings.
//
// Built during static initialisation, before main runs, and never changed or destroyed
// afterwards, so connection threads read it without a lock (also while the process exits).
#pragma once

#include "rpc/method_objects.hh"

const FunctionMap& method_table();
