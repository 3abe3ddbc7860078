// Conversions between fields of engine records and Python values, used by the properties of
// Identity, Message and Blob.
//
// Getters build a new Python value and leave the field as it is. Setters build the complete new
// engine value first and only then free the old one and store the new one, so a failing setter
// (conversion error, MemoryError, an engine status) leaves the field as it was. Every text a
// setter stores is put in Unicode normalisation form C.
//
// Lists are walked from the head up to the first node that is null or holds no item.
#pragma once

#include <string>

#include <boost/python/dict.hpp>
#include <boost/python/list.hpp>
#include <boost/python/object.hpp>

#include "engine_handles.hh"
#include "identity.hh"
#include "tavo_engine.h"

namespace Tavo::PythonAdapter {

// A null text reads as "".
std::string str_attr(const char* field);
void str_attr(char*& field, const std::string& value);

// A null time reads as 0; others as seconds since the epoch, the record read as UTC.
long timestamp_attr(const timestamp* field);
// A time that a timestamp cannot hold raises OverflowError naming it (Tavo::make_timestamp).
void timestamp_attr(timestamp*& field, long value);

boost::python::list strlist_attr(const stringlist_t* field);
// Items must be str (otherwise Boost.Python's conversion error, a TypeError).
void strlist_attr(stringlist_t*& field, const boost::python::list& value);

// A pair without key or value is skipped; a later key replaces an earlier one.
boost::python::dict strdict_attr(const stringpair_list_t* field);
void strdict_attr(stringpair_list_t*& field, const boost::python::dict& value);

// A copy of the record; a null field raises IndexError "no identity assigned".
Identity identity_attr(const Tavo_identity* field);
// Stores a copy of the Identity's record completed by update_identity (needs the thread's
// engine session).
void identity_attr(Tavo_identity*& field, const boost::python::object& value);

boost::python::list identitylist_attr(const identity_list* field);
// Every item is copied and completed by update_identity, as for identity_attr.
void identitylist_attr(identity_list*& field, const boost::python::list& value);

// A new engine list of the texts (not normalised); items must be str.
StringListPtr to_stringlist(const boost::python::list& value);
boost::python::list from_stringlist(const stringlist_t* list);
// A new engine list of copies of the records of a sequence of Identity objects, as they are.
IdentityListPtr to_identitylist(const boost::python::object& items);

// The object's __repr__().
boost::python::object repr(const boost::python::object& object);
// The Python representation of a text: 'ab' for ab.
std::string repr(const std::string& text);

}  // namespace Tavo::PythonAdapter
