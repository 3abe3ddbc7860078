// Engine records built in the engine's memory.
//
// Everything handed to the engine is allocated with its allocation function and becomes the
// engine's to free; the backend's own buffers never cross. An allocation failure while building
// a record or a list is a fault (the process stops); for byte buffers it is OutOfMemory.
// Thread-safety: none needed; each handle belongs to the export that fills it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hh"
#include "openpgp/fingerprint.hh"
#include "tavo/engine_records.hh"

namespace Tavo::Pgp {

// The engine's allocation and release functions, as pgp_init_ received them.
struct EngineMemory {
    EngineAlloc alloc;
    EngineRelease release;
};

// Copy of `text` with a NUL appended; an allocation failure is the fault `fault_message`.
char* engine_text_copy(EngineAlloc alloc, std::string_view text, const char* fault_message);

// Copy of `bytes` with every NUL inside replaced by '_' and a NUL appended.
Result<char*> bytes_to_engine_string(EngineAlloc alloc, std::string_view bytes);

// Hands `bytes` to the engine: *out gets a copy followed by a NUL, *out_size the length without
// it. On OutOfMemory neither output is written. `bytes` is cleared in both cases.
Outcome engine_byte_buffer(EngineAlloc alloc, std::vector<std::uint8_t>&& bytes, char** out,
                           std::size_t* out_size);
// An engine buffer of `size` bytes and the NUL after them (already written), for the caller to
// fill and hand over; OutOfMemory ("slice", size + 1) when the engine has none. Until it is
// handed over, the caller releases it with the engine's release function.
Result<char*> engine_buffer(EngineAlloc alloc, std::size_t size);

// What the backend knows of an identity before it builds the engine's record.
struct TavoIdentityTemplate {
    std::string address;
    std::optional<std::string> username;
    openpgp::Fingerprint fpr;

    // "TavoIdentityTemplate { address: …, fpr: …, username: … }" for traces.
    std::string report() const;
};

// A new 56-byte identity record: address, fpr (upper-case hex) and username set, the rest zero.
TavoIdentity* identity_from_template(EngineAlloc alloc, const TavoIdentityTemplate& tmpl);

// Replaces ident->fpr: the old text is released with the C library's free (the engine's
// allocator must be malloc-compatible), the new one is allocated with `alloc`.
void set_identity_fpr(EngineAlloc alloc, TavoIdentity* ident, const openpgp::Fingerprint& fpr);

// "TavoIdentity { address: …, fingerprint: …, username: … }" for traces.
std::string identity_report(const TavoIdentity& ident);

// The trace name of a communication type ("OpenPgp", "KeyTooShort", …), or null for a value
// outside the enumeration.
const char* comm_type_name(TavoCommType ct) noexcept;

// The backend's working handle on an engine identity list while it fills it, starting from the
// engine's list `head` (or none). The items belong to the engine once take() hands the head
// over; until then they are the engine's memory all the same and are not freed here.
class IdentityList {
public:
    explicit IdentityList(EngineMemory mem, TavoIdentityListItem* head = nullptr) noexcept
        : mem_(mem), head_(head) {}

    // Builds a record from `tmpl` and puts it in front: items end up in reverse order.
    void prepend(const TavoIdentityTemplate& tmpl);
    TavoIdentityListItem* head() const noexcept { return head_; }
    TavoIdentityListItem* take() noexcept { return std::exchange(head_, nullptr); }
    // Releases every item, its identity and the identity's texts with the engine's release
    // function, for a list that is not handed over after all; the list is empty afterwards.
    void release() noexcept;

private:
    EngineMemory mem_;
    TavoIdentityListItem* head_ = nullptr;
};

// The backend's working handle on an engine string list, starting from the engine's list `head`
// (or none). Keeps its place after the item filled last, so that filling a long list does not
// walk it again for every value.
class StringList {
public:
    explicit StringList(EngineMemory mem, StringListItem* head = nullptr) noexcept
        : mem_(mem), head_(head) {}

    // Fills the first item without value, or appends a new item; returns the value's index
    // (the number of items before it).
    std::size_t append(std::string_view text);
    // append(), unless `skip_duplicates` finds an equal value before the first item without one.
    void add(std::string_view text, bool skip_duplicates);
    // Appends the items of `other` (replacing a value-less placeholder item of this list,
    // which is released); `other` is left empty. Returns this list's head.
    StringListItem* join(StringList&& other);

    StringListItem* head() const noexcept { return head_; }
    StringListItem* take() noexcept {
        tail_ = nullptr;
        return std::exchange(head_, nullptr);
    }
    // Releases every item and its value with the engine's release function, for a list that
    // is not handed over after all; the list is empty afterwards.
    void release() noexcept;

private:
    EngineMemory mem_;
    StringListItem* head_ = nullptr;
    StringListItem* tail_ = nullptr;  // the item filled last; every item up to it has a value
    std::size_t tail_index_ = 0;
};

}  // namespace Tavo::Pgp
