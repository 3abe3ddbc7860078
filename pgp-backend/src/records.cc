#include "records.hh"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "frame.hh"

namespace Tavo::Pgp {
namespace {

template <class T>
T* engine_zeroed(EngineAlloc alloc, const char* fault_message) {
    void* p = alloc(sizeof(T));
    if (p == nullptr) fault(fault_message);
    std::memset(p, 0, sizeof(T));
    return static_cast<T*>(p);
}

std::string optional_text(const char* text) {
    if (text == nullptr) return "None";
    std::string out = "\"";
    out.append(text).push_back('"');
    return out;
}

}  // namespace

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
    for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = bytes[i] == '\0' ? '_' : bytes[i];
    p[bytes.size()] = '\0';
    return p;
}

Outcome engine_byte_buffer(EngineAlloc alloc, std::vector<std::uint8_t>&& bytes, char** out,
                           std::size_t* out_size) {
    const std::vector<std::uint8_t> own = std::move(bytes);
    Result<char*> buffer = engine_buffer(alloc, own.size());
    if (!buffer.ok()) return std::move(buffer).error();
    if (!own.empty()) std::memcpy(buffer.value(), own.data(), own.size());
    *out = buffer.value();
    *out_size = own.size();
    return kSuccess;
}

Result<char*> engine_buffer(EngineAlloc alloc, std::size_t size) {
    auto* p = static_cast<char*>(alloc(size + 1));
    if (p == nullptr) return BackendError::OutOfMemory("slice", size + 1);
    p[size] = '\0';
    return p;
}

std::string TavoIdentityTemplate::report() const {
    return "TavoIdentityTemplate { address: \"" + address + "\", fpr: " + fpr.hex() +
           ", username: " + (username ? "\"" + *username + "\"" : std::string("None")) + " }";
}

TavoIdentity* identity_from_template(EngineAlloc alloc, const TavoIdentityTemplate& tmpl) {
    auto* ident = engine_zeroed<TavoIdentity>(alloc, "Out of memory allocating a TavoIdentity");
    ident->address = engine_text_copy(alloc, tmpl.address, "Out of memory allocating ident.address");
    ident->fpr = engine_text_copy(alloc, tmpl.fpr.hex(), "Out of memory allocating ident.fpr");
    if (tmpl.username) {
        ident->username = engine_text_copy(alloc, *tmpl.username, "Out of memory allocating ident.username");
    }
    return ident;
}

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

const char* comm_type_name(TavoCommType ct) noexcept {
    switch (ct) {
        case 0: return "Unknown";
        case 1: return "NoEncryption";
        case 2: return "NoEncryptedChannel";
        case 3: return "KeyNotFound";
        case 4: return "KeyExpired";
        case 5: return "KeyRevoked";
        case 6: return "KeyB0rken";
        case 7: return "KeyExpiredButConfirmed";
        case 9: return "MyKeyNotIncluded";
        case 10: return "SecurityByObscurity";
        case 11: return "B0rkenCrypto";
        case 12: return "KeyTooShort";
        case 14: return "Compromised";
        case 15: return "Mistrusted";
        case 16: return "UnconfirmedEncryption";
        case 17: return "OpenPgpWeakUnconfirmed";
        case 32: return "ToBeChecked";
        case 33: return "SMimeUnconfirmed";
        case 34: return "CmsUnconfirmed";
        case 48: return "StrongButUnconfirmed";
        case 56: return "OpenPgpUnconfirmed";
        case 58: return "OtrUnconfirmed";
        case 64: return "UnconfirmedEncAnon";
        case 127: return "TavoUnconfirmed";
        case 128: return "Confirmed";
        case 144: return "ConfirmedEncryption";
        case 145: return "OpenPgpWeak";
        case 160: return "ToBeCheckedConfirmed";
        case 161: return "SMime";
        case 162: return "Cms";
        case 176: return "StrongEncryption";
        case 184: return "OpenPgp";
        case 186: return "Otr";
        case 192: return "ConfirmedEncAnon";
        case 255: return "Tavo";
        default: return nullptr;
    }
}

void IdentityList::prepend(const TavoIdentityTemplate& tmpl) {
    TavoIdentity* ident = identity_from_template(mem_.alloc, tmpl);
    auto* item = engine_zeroed<TavoIdentityListItem>(mem_.alloc, "Out of memory allocating a TavoIdentityListItem");
    item->ident = ident;
    item->next = head_;
    head_ = item;
}

void StringList::add(std::string_view text, bool skip_duplicates) {
    auto new_item = [&] {
        auto* item = engine_zeroed<StringListItem>(mem_.alloc, "Out of memory allocating a StringListItem");
        item->value = engine_text_copy(mem_.alloc, text, "Out of memory allocating StringListItem");
        return item;
    };
    if (head_ == nullptr) {
        head_ = new_item();
        return;
    }
    for (StringListItem* item = head_;; item = item->next) {
        if (item->value == nullptr) {
            item->value = engine_text_copy(mem_.alloc, text, "Out of memory allocating StringList.value");
            return;
        }
        if (skip_duplicates && std::string_view(item->value) == text) return;
        if (item->next == nullptr) {
            item->next = new_item();
            return;
        }
    }
}

void StringList::add_owned(std::string&& text, bool skip_duplicates) {
    const std::string own = std::move(text);
    add(own, skip_duplicates);
}

void StringList::release() noexcept {
    for (StringListItem* item = take(); item != nullptr;) {
        StringListItem* next = item->next;
        mem_.release(item->value);
        mem_.release(item);
        item = next;
    }
}

StringListItem* StringList::join(StringList&& other) {
    StringListItem* b = other.take();
    if (b == nullptr) return head_;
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
            mem_.release(item);
            return head_;
        }
        link = &item->next;
    }
    *link = b;
    return head_;
}

}  // namespace Tavo::Pgp
