// Owning handles for what the engine hands out: records, lists and texts. Each is a
// std::unique_ptr whose deleter is the engine's own release function, so a record is owned from
// the moment it comes back and is freed when an exception unwinds. release() hands it on (to
// the engine, a caller, a Python object); a null handle frees nothing.
//
// Every owner of an engine record in the adapter library, the JSON-RPC server and the Python
// binding takes its release function from here. Thread-safety: that of std::unique_ptr.
#pragma once

#include <memory>

#include "tavo_engine.h"

namespace Tavo {

// Calls `Free`, the release function of the pointee's own library. The engine's release
// functions accept null, so calling this directly on a null pointer is harmless too.
template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T* p) const noexcept
    {
        Free(p);
    }
};

// The sole owner of a T that `Free` releases.
template <class T, auto Free>
using EngineHandle = std::unique_ptr<T, FreeWith<Free>>;

using MessagePtr = EngineHandle<message, free_message>;
using IdentityPtr = EngineHandle<Tavo_identity, free_identity>;
using IdentityListPtr = EngineHandle<identity_list, free_identity_list>;
using StringListPtr = EngineHandle<stringlist_t, free_stringlist>;
using StringPairPtr = EngineHandle<stringpair_t, free_stringpair>;
using StringPairListPtr = EngineHandle<stringpair_list_t, free_stringpair_list>;
using BlobListPtr = EngineHandle<bloblist_t, free_bloblist>;
using TimestampPtr = EngineHandle<timestamp, free_timestamp>;
// A text or buffer that the engine allocated and handed out.
using TextPtr = EngineHandle<char, Tavo_free>;

}  // namespace Tavo
