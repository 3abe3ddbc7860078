// Owning handles for what the engine hands out: records, lists, texts and buffers. Each frees
// with the engine's own release function (texts and buffers with the C library's free), so an
// engine output is owned from the moment it comes back and freed when an exception unwinds.
#pragma once

#include <cstdlib>
#include <memory>

#include "tavo_engine.h"

namespace Tavo::PythonAdapter {

template <auto Free>
struct EngineFree {
    template <class T>
    void operator()(T* p) const noexcept
    {
        Free(p);
    }
};

using MessagePtr = std::unique_ptr<message, EngineFree<free_message>>;
using IdentityPtr = std::unique_ptr<Tavo_identity, EngineFree<free_identity>>;
using IdentityListPtr = std::unique_ptr<identity_list, EngineFree<free_identity_list>>;
using StringListPtr = std::unique_ptr<stringlist_t, EngineFree<free_stringlist>>;
using StringPairPtr = std::unique_ptr<stringpair_t, EngineFree<free_stringpair>>;
using StringPairListPtr = std::unique_ptr<stringpair_list_t, EngineFree<free_stringpair_list>>;
using BlobListPtr = std::unique_ptr<bloblist_t, EngineFree<free_bloblist>>;
using TimestampPtr = std::unique_ptr<timestamp, EngineFree<free_timestamp>>;
using TextPtr = std::unique_ptr<char, EngineFree<std::free>>;

}  // namespace Tavo::PythonAdapter
