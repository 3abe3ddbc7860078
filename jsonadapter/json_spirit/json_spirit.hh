// The JSON value model, its reader and its writer. `js` is the short name of the namespace.

#pragma once

#include "json_spirit_reader.hh"
#include "json_spirit_value.hh"
#include "json_spirit_writer.hh"
