/*
 * Builds the records and lists the engine reads, each allocated with the engine's allocation
 * function: text copies, byte buffers with a trailing NUL, identity records made from templates,
 * and the handles IdentityList and StringList that fill the engine's linked lists. Record and list
 * builders turn an allocation failure into a fault through engine_zeroed and engine_text_copy,
 * while the byte-buffer helpers return OutOfMemory instead. The list handles only link and fill
 * items; they free items with the engine's release function, and only for a list that is not
 * handed over. The texts for traces come from report(), identity_report and comm_type_name.
 */
#include "records.hh"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "frame.hh"

namespace Tavo::Pgp {
namespace {

// Zeroing every byte leaves each pointer the builder does not set as null, such as user_id in
// identity_from_template. No constructor runs, so T must be a plain C record.
template <class T>
T* engine_zeroed(EngineAlloc alloc, const char* fault_message) {
    void* p = alloc(sizeof(T));
    if (p == nullptr) fault(fault_message);
    std::memset(p, 0, sizeof(T));
    return static_cast<T*>(p);
}

// A null field is shown as None and any other as its text in double quotes: "bob" becomes
// "\"bob\"". The text is not escaped, so a quote inside it appears as it is.
std::string optional_text(const char* text) {
    if (text == nullptr) return "None";
    std::string out = "\"";
    out.append(text).push_back('"');
    return out;
}

}  // namespace

// One byte more than the text holds the terminating NUL, so an empty view gives a one-byte buffer
// with only the NUL. The copy goes by the view's length, so a NUL inside the view would end the C
// string early.
char* engine_text_copy(EngineAlloc alloc, std::string_view text, const char* fault_message) {
    auto* p = static_cast<char*>(alloc(text.size() + 1));
    if (p == nullptr) fault(fault_message);
    std::memcpy(p, text.data(), text.size());
    p[text.size()] = '\0';
    return p;
}

Result<char*> bytes_to_engine_string(EngineAlloc alloc, std::string_view bytes) {
    auto* p = static_cast<char*>(alloc(bytes.size() + 1));
    if (p == nullptr) return BackendError::OutOfMemory("bytes_to_engine_string", bytes.size() + 1);
    // Replacing each NUL keeps the engine's C string as long as the input: for "a\0b" the engine
    // gets "a_b" of length 3, not "a".
    for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = bytes[i] == '\0' ? '_' : bytes[i];
    p[bytes.size()] = '\0';
    return p;
}

Outcome engine_byte_buffer(EngineAlloc alloc, std::vector<std::uint8_t>&& bytes, char** out,
                           std::size_t* out_size) {
    // Moving into a local vector empties the caller's vector whatever happens next, so it is
    // cleared on success and on failure alike.
    const std::vector<std::uint8_t> own = std::move(bytes);
    Result<char*> buffer = engine_buffer(alloc, own.size());
    // On OutOfMemory the function returns before *out and *out_size are touched.
    if (!buffer.ok()) return std::move(buffer).error();
    // The copy is skipped for an empty vector, whose data() may be null; the buffer then holds
    // only the NUL that engine_buffer wrote.
    if (!own.empty()) std::memcpy(buffer.value(), own.data(), own.size());
    *out = buffer.value();
    *out_size = own.size();
    return kSuccess;
}

Result<char*> engine_buffer(EngineAlloc alloc, std::size_t size) {
    // The size + 1 bytes leave room for the NUL at p[size], so a caller that fills exactly size
    // bytes still hands over a terminated buffer. Size 0 gives a one-byte buffer holding just the
    // NUL.
    auto* p = static_cast<char*>(alloc(size + 1));
    if (p == nullptr) return BackendError::OutOfMemory("slice", size + 1);
    p[size] = '\0';
    return p;
}

// The username is quoted only when present and is shown as None otherwise. The fingerprint appears
// unquoted, in its hex form.
std::string TavoIdentityTemplate::report() const {
    return "TavoIdentityTemplate { address: \"" + address + "\", fpr: " + fpr.hex() +
           ", username: " + (username ? "\"" + *username + "\"" : std::string("None")) + " }";
}

// The address and fpr are always copied, and the username only when present; otherwise it stays
// null from the zeroing. Each text is a separate engine allocation, and IdentityList::release
// frees each one field by field.
TavoIdentity* identity_from_template(EngineAlloc alloc, const TavoIdentityTemplate& tmpl) {
    auto* ident = engine_zeroed<TavoIdentity>(alloc, "Out of memory allocating a TavoIdentity");
    ident->address = engine_text_copy(alloc, tmpl.address, "Out of memory allocating ident.address");
    ident->fpr = engine_text_copy(alloc, tmpl.fpr.hex(), "Out of memory allocating ident.fpr");
    if (tmpl.username) {
        ident->username = engine_text_copy(alloc, *tmpl.username, "Out of memory allocating ident.username");
    }
    return ident;
}

// The pointer is set to null between the free and the new copy, so ident never holds the freed
// pointer while the new copy is being made.
void set_identity_fpr(EngineAlloc alloc, TavoIdentity* ident, const openpgp::Fingerprint& fpr) {
    std::free(ident->fpr);
    ident->fpr = nullptr;
    ident->fpr = engine_text_copy(alloc, fpr.hex(), "Out of memory allocating fingerprint");
}

std::string identity_report(const TavoIdentity& ident) {
    return "TavoIdentity { address: " + optional_text(ident.address) +
           ", fingerprint: " + optional_text(ident.fpr) + ", username: " + optional_text(ident.username) +
           " }";
}

// The default case covers every value outside the listed enumerators, so a caller must handle a
// null result before printing it.
const char* comm_type_name(TavoCommType ct) noexcept {
    switch (ct) {
        case comm_type::kUnknown: return "Unknown";
        case comm_type::kNoEncryption: return "NoEncryption";
        case comm_type::kNoEncryptedChannel: return "NoEncryptedChannel";
        case comm_type::kKeyNotFound: return "KeyNotFound";
        case comm_type::kKeyExpired: return "KeyExpired";
        case comm_type::kKeyRevoked: return "KeyRevoked";
        case comm_type::kKeyB0rken: return "KeyB0rken";
        case comm_type::kKeyExpiredButConfirmed: return "KeyExpiredButConfirmed";
        case comm_type::kMyKeyNotIncluded: return "MyKeyNotIncluded";
        case comm_type::kSecurityByObscurity: return "SecurityByObscurity";
        case comm_type::kB0rkenCrypto: return "B0rkenCrypto";
        case comm_type::kKeyTooShort: return "KeyTooShort";
        case comm_type::kCompromised: return "Compromised";
        case comm_type::kMistrusted: return "Mistrusted";
        case comm_type::kUnconfirmedEncryption: return "UnconfirmedEncryption";
        case comm_type::kOpenPgpWeakUnconfirmed: return "OpenPgpWeakUnconfirmed";
        case comm_type::kToBeChecked: return "ToBeChecked";
        case comm_type::kSMimeUnconfirmed: return "SMimeUnconfirmed";
        case comm_type::kCmsUnconfirmed: return "CmsUnconfirmed";
        case comm_type::kStrongButUnconfirmed: return "StrongButUnconfirmed";
        case comm_type::kOpenPgpUnconfirmed: return "OpenPgpUnconfirmed";
        case comm_type::kOtrUnconfirmed: return "OtrUnconfirmed";
        case comm_type::kUnconfirmedEncAnon: return "UnconfirmedEncAnon";
        case comm_type::kTavoUnconfirmed: return "TavoUnconfirmed";
        case comm_type::kConfirmed: return "Confirmed";
        case comm_type::kConfirmedEncryption: return "ConfirmedEncryption";
        case comm_type::kOpenPgpWeak: return "OpenPgpWeak";
        case comm_type::kToBeCheckedConfirmed: return "ToBeCheckedConfirmed";
        case comm_type::kSMime: return "SMime";
        case comm_type::kCms: return "Cms";
        case comm_type::kStrongEncryption: return "StrongEncryption";
        case comm_type::kOpenPgp: return "OpenPgp";
        case comm_type::kOtr: return "Otr";
        case comm_type::kConfirmedEncAnon: return "ConfirmedEncAnon";
        case comm_type::kTavo: return "Tavo";
        default: return nullptr;
    }
}

// Each call links a new item at the head, so prepending A then B gives the order B, A. head_
// changes only after both allocations have succeeded.
void IdentityList::prepend(const TavoIdentityTemplate& tmpl) {
    TavoIdentity* ident = identity_from_template(mem_.alloc, tmpl);
    auto* item = engine_zeroed<TavoIdentityListItem>(mem_.alloc, "Out of memory allocating a TavoIdentityListItem");
    item->ident = ident;
    item->next = head_;
    head_ = item;
}

// take() detaches the whole chain first, so the handle is already empty while the items are
// released. Each item's next is read before that item is released.
void IdentityList::release() noexcept {
    for (TavoIdentityListItem* item = take(); item != nullptr;) {
        TavoIdentityListItem* next = item->next;
        // An item without an identity is still released itself.
        if (TavoIdentity* ident = item->ident) {
            mem_.release(ident->address);
            mem_.release(ident->fpr);
            mem_.release(ident->user_id);
            mem_.release(ident->username);
            mem_.release(ident);
        }
        mem_.release(item);
        item = next;
    }
}

// The walk starts after tail_ rather than at head_, because every item up to tail_ holds a value.
// Example: a fresh handle on an engine list with one value-less placeholder starts at head_ with
// index 0, fills the placeholder and returns 0. The next call starts at the placeholder's next,
// finds nothing, links a new item and returns 1.
std::size_t StringList::append(std::string_view text) {
    StringListItem** link = tail_ ? &tail_->next : &head_;
    std::size_t index = tail_ ? tail_index_ + 1 : 0;
    // Items that already hold a value are skipped, each one counted in index. The loop stops at
    // the first value-less item or at the end of the chain.
    while (*link != nullptr && (*link)->value != nullptr) {
        link = &(*link)->next;
        ++index;
    }
    // A value-less item is reused in place, keeping its link and its next. A new zeroed item is
    // linked in only at the end of the chain.
    if (*link != nullptr) {
        (*link)->value = engine_text_copy(mem_.alloc, text, "Out of memory allocating StringList.value");
    } else {
        auto* item = engine_zeroed<StringListItem>(mem_.alloc, "Out of memory allocating a StringListItem");
        item->value = engine_text_copy(mem_.alloc, text, "Out of memory allocating StringListItem");
        *link = item;
    }
    tail_ = *link;
    tail_index_ = index;
    return index;
}

// The duplicate scan stops at the first value-less item, the same place where append would write,
// so values beyond a placeholder are not compared. The comparison is byte for byte.
void StringList::add(std::string_view text, bool skip_duplicates) {
    if (skip_duplicates) {
        for (const StringListItem* item = head_; item != nullptr && item->value != nullptr; item = item->next) {
            if (std::string_view(item->value) == text) return;
        }
    }
    append(text);
}

void StringList::release() noexcept {
    for (StringListItem* item = take(); item != nullptr;) {
        StringListItem* next = item->next;
        mem_.release(item->value);
        mem_.release(item);
        item = next;
    }
}

// other is taken first, so it is empty whichever path follows. An empty other leaves this list as
// it was.
StringListItem* StringList::join(StringList&& other) {
    StringListItem* b = other.take();
    if (b == nullptr) return head_;
    // Walks this list up to its first value-less item or to its end.
    StringListItem** link = &head_;
    while (*link != nullptr) {
        StringListItem* item = *link;
        if (item->value == nullptr) {
            // The placeholder of an empty engine list gives way to the joined items; anything
            // that followed it stays behind them.
            StringListItem* tail = b;
            while (tail->next != nullptr) tail = tail->next;
            tail->next = item->next;
            *link = b;
            // The replaced placeholder is no longer linked from any list, so it is released here.
            mem_.release(item);
            return head_;
        }
        link = &item->next;
    }
    *link = b;
    return head_;
}

}  // namespace Tavo::Pgp
